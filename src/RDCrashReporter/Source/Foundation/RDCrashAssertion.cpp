/*
 * Formats the whole message, logs it and then aborts; passing it through "%s" keeps percent signs
 * in it from being read as conversions.
 */
#include "RDCrashReporter/Source/Foundation/RDCrashAssertion.h"

#include "RDCrashReporter/Source/Foundation/RDCrashFormat.h"
#include "RDCrashReporter/Source/Foundation/RDCrashLog.h"

#include <cstdarg>
#include <cstdlib>

void rdcrash_assertion_failure(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const std::string message = rdcrashFormatV(format, arguments);
    va_end(arguments);
    rdcrash_log("%s", message.c_str());
    std::abort();
}
