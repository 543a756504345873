/*
 * Holds one process-wide identity behind a mutex, replaced whole and read by copy.
 */
#include "RDCrashReporter/Source/RDCrashApplicationIdentity.h"

#include <mutex>

namespace {

std::mutex mainLock;
RDCrashApplicationIdentity mainIdentity;

} // namespace

RDCrashApplicationIdentity RDCrashApplicationIdentity::main() {
    std::lock_guard lock(mainLock);
    // The copy is made before the lock is released, so a concurrent setMain cannot tear it.
    return mainIdentity;
}

void RDCrashApplicationIdentity::setMain(RDCrashApplicationIdentity identity) {
    std::lock_guard lock(mainLock);
    mainIdentity = std::move(identity);
}
