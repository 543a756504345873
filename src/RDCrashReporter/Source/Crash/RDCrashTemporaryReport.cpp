#include "RDCrashReporter/Source/Crash/RDCrashTemporaryReport.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// A writer's exclusive lock excludes a checker's shared one, and the other way round; both over the whole file.
bool lockWhole(int descriptor, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return fcntl(descriptor, F_OFD_SETLK, &lock) == 0;
}

} // namespace

// RUNS-DURING-CRASH: fcntl only, which never waits here.
int rdcrash_temporary_report_hold(int descriptor) {
    if (!lockWhole(descriptor, F_WRLCK)) {
        return -1;
    }
    return fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

bool rdcrash_temporary_report_held(int descriptor) {
    return !lockWhole(descriptor, F_RDLCK);
}
