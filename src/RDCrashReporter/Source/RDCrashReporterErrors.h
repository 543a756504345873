#pragma once

#include "RDCrashReporter/Source/Foundation/RDCrashError.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

// The domain of every error the crash reporter reports to its callers.
inline constexpr const char* RDCrashReporterErrorDomain = "RDCrashReporterErrorDomain";

// Codes of errors in RDCrashReporterErrorDomain.
enum RDCrashReporterError : std::int64_t {
    // An object could not be initialised, or a live report could not be written or read back.
    RDCrashReporterErrorUnknown = 0,
    // A system call failed; the underlying error carries the system's error.
    RDCrashReporterErrorOperatingSystem = 1,
    // A crash report could not be decoded.
    RDCrashReporterErrorCrashReportInvalid = 2,
    // Another crash reporter is already enabled in this process.
    RDCrashReporterErrorResourceBusy = 3,
};

// Raised when the crash reporter's interface is misused.
class RDCrashReporterException : public std::logic_error {
public:
    static constexpr const char* name = "RDCrashReporterException";
    using std::logic_error::logic_error;
};

// Stores an error of the crash reporter's domain in `error` when it is given; does nothing otherwise.
void rdcrash_populate_error(std::optional<RDCrashError>* error, RDCrashReporterError code,
                            const std::string& description, std::optional<RDCrashError> underlyingError);

// Stores an operating-system error (code 1) whose underlying error is the errno value in the POSIX domain.
void rdcrash_populate_posix_error(std::optional<RDCrashError>* error, int errnoValue, const std::string& description);

// Stores an operating-system error (code 1) whose underlying error is the Mach return code in the Mach domain.
void rdcrash_populate_mach_error(std::optional<RDCrashError>* error, int machReturnCode,
                                 const std::string& description);
