/*
 * Declares printf-style formatting that returns a string.
 */
#pragma once

#include <cstdarg>
#include <string>

// The text after printf-style formatting.
std::string rdcrashFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The caller still has to call va_end on `arguments`.
std::string rdcrashFormatV(const char* format, std::va_list arguments) __attribute__((format(printf, 1, 0)));
