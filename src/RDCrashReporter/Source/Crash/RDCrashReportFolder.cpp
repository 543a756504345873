/*
 * Reaches the reporter's folder again at crash time by its device and inode numbers.
 * rdcrash_report_folder_init must have filled the record first; rdcrash_report_folder_open then
 * tests the held descriptor and, failing that, opens the saved path and applies the same test.
 * Each successful open is paired with rdcrash_report_folder_release.
 */
#include "RDCrashReporter/Source/Crash/RDCrashReportFolder.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool isRecordedFolder(const rdcrash_report_folder* folder, int descriptor) {
    struct stat status {};
    // The order matters: status holds the file's data only once fstat has succeeded, and a failed
    // open (-1) stops at the first test.
    return descriptor >= 0 && fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_dev == folder->device && status.st_ino == folder->inode;
}

} // namespace

bool rdcrash_report_folder_init(rdcrash_report_folder* folder, int descriptor, const char* path) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        return false;
    }
    folder->descriptor = descriptor;
    folder->device = status.st_dev;
    folder->inode = status.st_ino;
    const std::size_t length = rdcrash_async_strnlen(path, sizeof folder->path);
    // A path without a terminator within PATH_MAX bytes is stored as empty, since a shortened one
    // would name another place.
    const std::size_t kept = length < sizeof folder->path ? length : 0;
    rdcrash_async_memcpy(folder->path, path, kept);
    folder->path[kept] = '\0';
    return true;
}

// RUNS-DURING-CRASH
int rdcrash_report_folder_open(const rdcrash_report_folder* folder) {
    if (isRecordedFolder(folder, folder->descriptor)) {
        return folder->descriptor;
    }
    if (folder->path[0] == '\0') {
        return -1;
    }
    // Its identity decides, not the path: any other folder that now stands there, or a link, is refused.
    const int reopened = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, folder->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (isRecordedFolder(folder, reopened)) {
        return reopened;
    }
    if (reopened >= 0) {
        // The caller gets only -1, so this descriptor must be closed here.
        close(reopened);
    }
    return -1;
}

// RUNS-DURING-CRASH
void rdcrash_report_folder_release(const rdcrash_report_folder* folder, int descriptor) {
    if (descriptor != folder->descriptor) {
        close(descriptor);
    }
}
