#pragma once

#include "RDCrashReporter/Source/Foundation/RDCrashError.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionPortSet.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionServer.h"

#include <memory>
#include <optional>

// The exceptions Mach mode catches: bad access, bad instruction, arithmetic, software and breakpoint, plus guard
// exceptions on hosts whose major release is above 12.
exception_mask_t rdcrash_mach_exception_mask();

// Starts an exception server with the handler and registers it for the task's masked exceptions; the
// registrations it replaced go to previousPortSet. Nothing, with an error of code 1, when any step fails.
std::unique_ptr<RDCrashMachExceptionServer>
rdcrash_enable_mach_exception_server(std::shared_ptr<RDCrashMachExceptionPortSet>* previousPortSet,
                                     RDCrashMachExceptionHandler callback, void* context,
                                     std::optional<RDCrashError>* error);
