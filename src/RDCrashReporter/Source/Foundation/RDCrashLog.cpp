#include "RDCrashReporter/Source/Foundation/RDCrashLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void rdcrash_log(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string message(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(message.data(), message.size() + 1, format, arguments);
    }
    va_end(arguments);
    // One write per line, so that lines from several threads do not interleave.
    std::string line = "[RDCrashReporter] " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}
