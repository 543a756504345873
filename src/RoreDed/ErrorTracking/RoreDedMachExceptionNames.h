#pragma once

#include <cstdint>
#include <span>
#include <string>

// Names of Mach exception types and of their codes, for crash reports that carry a Mach exception.

// The type's name ("EXC_BAD_ACCESS"), or "EXC_UNKNOWN_" and the type in decimal.
std::string machExceptionName(uint64_t type);

// The name, then ", Code " and the first code (its name and the number in parentheses where the type's table
// names it), then ", Subcode " and the second code's bits in hexadecimal; the name alone without codes.
std::string machExceptionMessage(uint64_t type, std::span<const uint64_t> codes);
