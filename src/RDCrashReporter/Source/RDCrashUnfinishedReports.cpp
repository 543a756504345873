#include "RDCrashReporter/Source/RDCrashUnfinishedReports.h"

#include "Platform/Files/PrivateFolders.h"
#include "RDCrashReporter/Source/Crash/RDCrashReportCapture.h"
#include "RDCrashReporter/Source/Crash/RDCrashTemporaryReport.h"

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A writer marks its file just after creating it and keeps the mark up to the rename; a file changed this recently
// may be one not marked yet, and is left for a later enabling. Far longer than the moment that takes, and short
// enough for what a killed writer left to go at the next launch after a pause.
constexpr std::chrono::seconds unmarkedMoment{60};

bool changedRecently(const struct stat& status) {
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    // A time ahead of the clock (set back since) counts as recent too.
    return std::chrono::system_clock::now() - changed < unmarkedMoment;
}

// Whether the regular file `name`, found as `named`, was left by a writer that ended.
bool abandoned(int folder, const char* name, const struct stat& named) {
    if (changedRecently(named)) {
        return false;
    }
    const int descriptor = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    struct stat opened {};
    const bool same = fstat(descriptor, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    const bool result = same && !rdcrash_temporary_report_held(descriptor);
    close(descriptor);
    return result;
}

} // namespace

namespace rdcrash {

void removeUnfinishedReports(int folder) {
    DIR* listing = platformfiles::openListing(folder);
    if (listing == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        struct stat status {};
        if (!name.starts_with(RDCrashReportTemporaryPrefix) || !name.ends_with(RDCrashReportTemporarySuffix) ||
            fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        // Anything but a regular file (a planted link) is no one's report; unlinking never reaches a link's target.
        if (!S_ISREG(status.st_mode) || abandoned(folder, entry->d_name, status)) {
            unlinkat(folder, entry->d_name, 0);
        }
    }
    closedir(listing);
}

} // namespace rdcrash
