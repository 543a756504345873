/*
 * Fills the caller's optional error slot for the crash reporter. The POSIX and Mach variants wrap
 * their number in an error of its own domain and hand it to the general function, which nests it
 * as the cause.
 */
#include "RDCrashReporter/Source/RDCrashReporterErrors.h"

#include <memory>

void rdcrash_populate_error(std::optional<RDCrashError>* error, RDCrashReporterError code,
                            const std::string& description, std::optional<RDCrashError> underlyingError) {
    if (error == nullptr) {
        return;
    }
    std::shared_ptr<const RDCrashError> underlying;
    if (underlyingError) {
        underlying = std::make_shared<const RDCrashError>(std::move(*underlyingError));
    }
    // An error already in the slot is replaced; without an underlying error the pointer passed on
    // stays null.
    error->emplace(RDCrashReporterErrorDomain, code, description, std::move(underlying));
}

void rdcrash_populate_posix_error(std::optional<RDCrashError>* error, int errnoValue, const std::string& description) {
    rdcrash_populate_error(error, RDCrashReporterErrorOperatingSystem, description,
                           RDCrashError(RDCrashPOSIXErrorDomain, errnoValue));
}

void rdcrash_populate_mach_error(std::optional<RDCrashError>* error, int machReturnCode,
                                 const std::string& description) {
    rdcrash_populate_error(error, RDCrashReporterErrorOperatingSystem, description,
                           RDCrashError(RDCrashMachErrorDomain, machReturnCode));
}
