#include "RDCrashReporter/Source/Foundation/RDCrashLog.h"

#include "RDCrashReporter/Source/Foundation/RDCrashFormat.h"

#include <cstdio>

void rdcrash_log(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const std::string message = rdcrashFormatV(format, arguments);
    va_end(arguments);
    // One write per line, so that lines from several threads do not interleave.
    const std::string line = "[RDCrashReporter] " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}
