/*
 * Chooses which Mach exceptions to catch and sets up the server that receives them. Setup runs in
 * a fixed order, server, then port for the mask, then registration for this task, and a failed
 * step ends it with that step's cause nested in the caller's error.
 */
#include "RDCrashReporter/Source/RDCrashReporterMachServer.h"

#include "RDCrashReporter/Source/Foundation/RDCrashHostInfo.h"
#include "RDCrashReporter/Source/RDCrashReporterErrors.h"

exception_mask_t rdcrash_mach_exception_mask() {
    const exception_mask_t mask =
        EXC_MASK_BAD_ACCESS | EXC_MASK_BAD_INSTRUCTION | EXC_MASK_ARITHMETIC | EXC_MASK_SOFTWARE | EXC_MASK_BREAKPOINT;
    const std::shared_ptr<RDCrashHostInfo> host = RDCrashHostInfo::currentHostInfo();
    // Major release 12 gets the base mask and 13 adds guard exceptions; without host information
    // the base mask stands.
    return host != nullptr && host->darwinVersion().major > 12 ? mask | EXC_MASK_GUARD : mask;
}

std::unique_ptr<RDCrashMachExceptionServer>
rdcrash_enable_mach_exception_server(std::shared_ptr<RDCrashMachExceptionPortSet>* previousPortSet,
                                     RDCrashMachExceptionHandler callback, void* context,
                                     std::optional<RDCrashError>* error) {
    std::optional<RDCrashError> cause;
    auto server = RDCrashMachExceptionServer::initWithCallBack(callback, context, &cause);
    if (server == nullptr) {
        rdcrash_populate_error(error, RDCrashReporterErrorOperatingSystem,
                               "Failed to instantiate the Mach exception server.", cause);
        return nullptr;
    }
    const auto port = server->exceptionPortWithMask(rdcrash_mach_exception_mask(), &cause);
    if (port == nullptr) {
        rdcrash_populate_error(error, RDCrashReporterErrorOperatingSystem,
                               "Failed to instantiate the Mach exception port.", cause);
        return nullptr;
    }
    // Registration comes last, so the task's ports are touched only once a server and a port exist
    // to receive the exceptions.
    if (!port->registerForTask(mach_task_self(), previousPortSet, &cause)) {
        rdcrash_populate_error(error, RDCrashReporterErrorOperatingSystem,
                               "Failed to set the target task's mach exception ports.", cause);
        return nullptr;
    }
    return server;
}
