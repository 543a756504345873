#pragma once

#include <string>
#include <string_view>

// The text without the white space and line breaks at its ends, Unicode spaces included.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// Whether the texts are equal when letters are compared without their case.
bool equalsIgnoringCase(std::string_view left, std::string_view right);

// The shortest decimal text that reads back as the same double, always with a digit after the point: 3.0, 0.3,
// 1717000000.123. Non-finite values give "inf", "-inf" or "nan".
std::string shortestDecimalText(double value);
