#pragma once

#include <string>
#include <string_view>

// The text without the white space and line breaks at its ends, Unicode spaces included.
std::string trimmingWhitespaceAndNewlines(std::string_view text);
