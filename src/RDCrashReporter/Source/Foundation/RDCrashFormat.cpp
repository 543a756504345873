/*
 * Formats in two passes, first measuring the text and then writing it into a string of that size.
 */
#include "RDCrashReporter/Source/Foundation/RDCrashFormat.h"

#include <cstdio>

std::string rdcrashFormat(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::string text = rdcrashFormatV(format, arguments);
    va_end(arguments);
    return text;
}

std::string rdcrashFormatV(const char* format, std::va_list arguments) {
    std::va_list measuring;
    // The first pass uses up its argument list, so it gets a copy and the second pass gets the
    // original.
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    }
    return text;
}
