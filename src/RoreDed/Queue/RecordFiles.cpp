/*
 * Wraps POSIX calls on open directory descriptors into the operations a record queue is built
 * from: open a folder, then write, read, move, delete and list entries relative to its descriptor.
 * Writing, reading, moving and listing hand failures back as error codes; opening a folder or
 * deleting a record logs them instead. Nothing is remembered between calls, so ordering and
 * locking are up to the caller.
 */
#include "RoreDed/Queue/RecordFiles.h"

#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/StorageFiles.h"
#include "RoreDed/Utils/BoundedFileReader.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno, so call it straight after the failing call: a close or a log line in between may
// overwrite the value.
std::error_code lastError()
{
    return std::error_code(errno, std::generic_category());
}

} // namespace

std::shared_ptr<const platformfiles::PrivateFolder> openRecordFolder(
    const std::shared_ptr<const platformfiles::PrivateFolder>& storageFolder, const std::string& name)
{
    if (!storageFolder)
        return nullptr;
    platformfiles::Result<std::shared_ptr<const platformfiles::PrivateFolder>> folder = storageFolder->child(name);
    if (!folder) {
        roreDedLog(folder.error().localizedDescription);
        return nullptr;
    }
    return std::move(folder.value());
}

std::shared_ptr<const platformfiles::PrivateFolder> openRecordFolder(const std::filesystem::path& folder)
{
    platformfiles::Result<std::shared_ptr<const platformfiles::PrivateFolder>> opened
        = platformfiles::PrivateFolder::open(folder.parent_path(), folder);
    if (!opened) {
        roreDedLog(opened.error().localizedDescription);
        return nullptr;
    }
    return std::move(opened.value());
}

std::error_code writeRecordFile(int folder, const std::filesystem::path& name, const RoreDedData& data)
{
    if (data.size() > maximumRecordBytes)
        return std::make_error_code(std::errc::file_too_large);
    // O_EXCL makes the existence test and the creation one step. Since a name already taken
    // returns here, the unlinkat below can only hit a file that this call created.
    int file = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0)
        return lastError();
    size_t written = 0;
    std::error_code error;
    // write may accept fewer bytes than offered: with 10 bytes and a first count of 6, the next
    // call offers the last 4. Empty data skips the loop and leaves an empty file.
    while (written < data.size()) {
        ssize_t count = ::write(file, data.data() + written, data.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 sets no errno and would repeat endlessly, so it ends the write as an
        // io_error.
        if (count <= 0) {
            error = count < 0 ? lastError() : std::make_error_code(std::errc::io_error);
            break;
        }
        written += static_cast<size_t>(count);
    }
    // close can report a delayed write failure, so it counts as one; an earlier error is kept as
    // the real cause.
    if (::close(file) != 0 && !error)
        error = lastError();
    if (error)
        ::unlinkat(folder, name.c_str(), 0);
    return error;
}

RoreDedExpected<RoreDedData, std::error_code> readRecordFile(int folder, const std::filesystem::path& name,
                                                             size_t limit)
{
    // A caller may lower the limit but not raise it: SIZE_MAX still ends up as maximumRecordBytes.
    return readBoundedFile<RoreDedData>(folder, name, std::min(limit, maximumRecordBytes));
}

std::error_code moveRecordFile(int fromFolder, const std::string& name, int toFolder)
{
    if (::renameat2(fromFolder, name.c_str(), toFolder, name.c_str(), RENAME_NOREPLACE) != 0)
        return lastError();
    return {};
}

void deleteRecordFile(const platformfiles::PrivateFolder& folder, const std::string& name)
{
    if (std::optional<std::string> error = removeEntry(folder.descriptor(), name))
        roreDedLog("Error trying to delete file " + (folder.path() / name).string() + " " + *error);
}

RoreDedExpected<std::vector<std::string>, std::error_code> contentsSortedByCreation(int folder)
{
    struct Listed {
        std::string name;
        int64_t born; // nanoseconds since 1970; the maximum when unknown
    };
    DIR* listing = platformfiles::openListing(folder);
    if (!listing)
        return lastError();
    std::vector<Listed> listed;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        Listed each{std::string(name), std::numeric_limits<int64_t>::max()};
        struct statx status {};
        // statx may succeed without supplying a birth time, hence the test of stx_mask. A birth
        // time of 1 s and 5 ns becomes 1'000'000'005.
        if (::statx(folder, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) == 0
            && (status.stx_mask & STATX_BTIME))
            each.born = status.stx_btime.tv_sec * 1'000'000'000LL + status.stx_btime.tv_nsec;
        listed.push_back(std::move(each));
        // readdir returns null both at the end and on failure, and errno alone tells them apart. A
        // failed statx on the last entry would otherwise pass for a failed listing.
        errno = 0;
    }
    // Taken before closedir, which may change errno.
    std::error_code error = errno ? lastError() : std::error_code();
    ::closedir(listing);
    if (error)
        return error;
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& left, const Listed& right) {
        return left.born != right.born ? left.born < right.born : left.name < right.name;
    });
    std::vector<std::string> names;
    names.reserve(listed.size());
    for (Listed& each : listed)
        names.push_back(std::move(each.name));
    return names;
}

std::string fileURLText(const std::filesystem::path& path)
{
    return "file://" + std::filesystem::absolute(path).string();
}
