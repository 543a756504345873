/*
 * Does the disk work for the storage's files, relative to an open folder descriptor. A write goes
 * to a temporary file that is flushed, marked and closed, and then either placed by a rename or
 * discarded; a failure on the way deletes the temporary file. Reading is bounded in size, and
 * removal descends through folders by two functions that call each other. Leftovers of interrupted
 * writes are recognised by the same naming scheme that creates them. Inside, errors travel as
 * errno values and become text at the public functions.
 */
#include "RoreDed/Storage/StorageFiles.h"

#include "Platform/Files/PrivateFolders.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/BoundedFileReader.h"
#include "RoreDed/Utils/SystemRandom.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* backupAttribute = "user.xdg.robots.backup";
constexpr std::string_view backupExcluded = "false";
constexpr int maximumTemporaryAttempts = 100;
// Used both to make suffixes and to recognise them. Changing it or the length stops the clean-up
// from finding temporary files named under the old scheme.
constexpr std::string_view temporarySuffixAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t temporarySuffixLength = 6;
// Far longer than any write of a file the storage keeps takes, even one stalled on a slow disk.
constexpr std::chrono::minutes temporaryFileLifetime{10};

std::string systemError(int error)
{
    return std::strerror(error);
}

// POSIX allows the two codes to differ, so both are tested although they are equal on Linux.
bool attributesUnsupported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// Owns one descriptor and closes it on every way out of a scope. A negative value means that
// nothing is open, so the result of a failed open can be passed straight in.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : m_descriptor(descriptor) {}
    ~Descriptor()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_descriptor; }
    // Closes now and says whether the close failed (a late write error shows up here).
    int close()
    {
        int result = ::close(m_descriptor);
        // Forgotten even when the close failed: Linux has released the number by then, and a
        // second close in the destructor could hit a file another thread has just opened.
        m_descriptor = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int m_descriptor;
};

// A write may accept only part of the bytes: if 4 of 10 are taken, the next round offers the
// remaining 6. An interrupted call is repeated; any other error ends the loop and is returned.
int writeAll(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

// A leading dot and a random suffix keep the temporary name apart from every storage file.
std::filesystem::path temporaryName(const std::filesystem::path& name)
{
    std::array<uint8_t, temporarySuffixLength> random;
    fillWithSystemRandomBytes(random);
    std::string suffix;
    // Each byte is reduced to one of the 62 characters: 200 % 62 is 14, which gives 'o'.
    for (uint8_t byte : random)
        suffix += temporarySuffixAlphabet[byte % temporarySuffixAlphabet.size()];
    // The parent path is kept so that the temporary file lies in the same folder as its target, as
    // a rename cannot cross file systems.
    return name.parent_path() / ("." + name.filename().string() + "." + suffix);
}

// The name of the file whose temporary file `entry` is, when it is named as temporaryName names one.
std::optional<std::string_view> fileOfTemporaryName(std::string_view entry)
{
    // The shortest match has a dot, one name character, a dot and the suffix, 9 characters in all.
    if (entry.size() < 3 + temporarySuffixLength || entry.front() != '.')
        return std::nullopt;
    // Counted from the end, because file names contain dots themselves. For
    // ".roreded.flags.Ab3xYz", 21 characters long, the separator is at 14 and the 13 characters
    // from 1 on give "roreded.flags".
    const size_t separator = entry.size() - temporarySuffixLength - 1;
    if (entry[separator] != '.'
        || entry.substr(separator + 1).find_first_not_of(temporarySuffixAlphabet) != std::string_view::npos)
        return std::nullopt;
    return entry.substr(1, separator - 1);
}

// Declared ahead because removeContents and removeEntryAt call each other.
int removeEntryAt(int folder, const char* name);

} // namespace

namespace {

// Empties the open folder, going down into its folders, never through a link. 0 or the first error.
int removeContents(int folder)
{
    DIR* listing = platformfiles::openListing(folder);
    if (!listing)
        return errno;
    int failure = 0;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // One failure does not stop the loop, so as much as possible is removed, and the first
        // error is still reported.
        if (int error = removeEntryAt(folder, entry->d_name); error && !failure)
            failure = error;
    }
    ::closedir(listing);
    return failure;
}

int removeEntryAt(int folder, const char* name)
{
    // Tried as a file first, which also removes a link itself. An entry that is already gone
    // counts as removed.
    if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT)
        return 0;
    // Linux answers EISDIR when asked to unlink a folder, and POSIX names EPERM; other errors are
    // final.
    if (errno != EISDIR && errno != EPERM)
        return errno;
    // A folder: emptied from its own descriptor, so nothing put in its place meanwhile is followed.
    Descriptor inner(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0)
        return errno;
    if (int error = removeContents(inner.get()))
        return error;
    // Works only on an empty folder, so an entry added since the emptying makes it fail and the
    // error is returned.
    if (::unlinkat(folder, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

// A new file at a fresh temporary name beside `name`: its descriptor and the name, or the error.
int createTemporaryFile(int folder, const std::filesystem::path& name, std::filesystem::path& temporary)
{
    // O_EXCL refuses a name that exists, even as a link, so no other file is overwritten. A taken
    // name leads to another random one; any other error ends the attempts.
    for (int attempt = 0; attempt < maximumTemporaryAttempts; ++attempt) {
        temporary = temporaryName(name);
        int descriptor
            = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    // The caller reads the reason from errno, so it is set explicitly when every attempt met a
    // taken name.
    errno = EEXIST;
    return -1;
}

} // namespace

FileContents readWholeFile(int folder, const std::filesystem::path& name)
{
    RoreDedExpected<std::string, std::error_code> read
        = readBoundedFile<std::string>(folder, name, maximumStoredValueBytes);
    if (read)
        return {std::move(read).value(), {}};
    // A missing file is flagged apart from other errors, so a caller can tell "never stored" from
    // "could not be read".
    if (read.error() == std::errc::no_such_file_or_directory)
        return {std::nullopt, read.error().message(), true};
    if (read.error() == std::errc::file_too_large)
        return {std::nullopt, "it is larger than the " + std::to_string(maximumStoredValueBytes)
                                  + " bytes the client stores in one file"};
    return {std::nullopt, read.error().message()};
}

FlushedFile writeFlushedTemporaryFile(int folder, const std::filesystem::path& name, std::string_view bytes)
{
    FlushedFile file;
    Descriptor descriptor(createTemporaryFile(folder, name, file.temporary));
    if (descriptor.get() < 0)
        return {{}, systemError(errno)};
    // The error number is passed by value before the unlink runs, so the clean-up cannot overwrite
    // it. The result has an empty temporary name, which tells the later step that there is no
    // file.
    auto fail = [&](int error) {
        ::unlinkat(folder, file.temporary.c_str(), 0);
        return FlushedFile{{}, systemError(error)};
    };
    if (int error = writeAll(descriptor.get(), bytes))
        return fail(error);
    // Flushed before the rename can happen; otherwise a crash could leave the final name on a file
    // whose bytes never reached the disk.
    if (::fsync(descriptor.get()) != 0)
        return fail(errno);
    // Marked while the file still has its temporary name, so it never appears under the final name
    // without the mark.
    if (fsetxattr(descriptor.get(), backupAttribute, backupExcluded.data(), backupExcluded.size(), 0) != 0
        && !attributesUnsupported(errno))
        return fail(errno);
    if (int error = descriptor.close())
        return fail(error);
    return file;
}

std::optional<std::string> placeFlushedFile(int folder, const FlushedFile& file, const std::filesystem::path& name)
{
    // A failed write is handed on as its own error, which lets writeFileAtomically chain the two
    // steps without a check between them.
    if (file.temporary.empty())
        return file.error;
    if (::renameat(folder, file.temporary.c_str(), folder, name.c_str()) != 0) {
        // Saved first because the unlink may change errno.
        const int error = errno;
        ::unlinkat(folder, file.temporary.c_str(), 0);
        return systemError(error);
    }
    return std::nullopt;
}

void discardFlushedFile(int folder, const FlushedFile& file)
{
    if (!file.temporary.empty())
        ::unlinkat(folder, file.temporary.c_str(), 0);
}

std::optional<std::string> writeFileAtomically(int folder, const std::filesystem::path& name, std::string_view bytes)
{
    return placeFlushedFile(folder, writeFlushedTemporaryFile(folder, name, bytes), name);
}

void removeStaleTemporaryFiles(int folder, const std::function<bool(std::string_view name)>& isWrittenFile)
{
    DIR* listing = platformfiles::openListing(folder);
    if (!listing)
        return;
    const auto now = std::chrono::system_clock::now();
    // Names are collected first and deleted after the listing is closed, so the folder does not
    // change under the loop through this function's own deletions.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        std::optional<std::string_view> file = fileOfTemporaryName(entry->d_name);
        struct stat status {};
        // The name tests come first, so unrelated entries cost no system call. Links and folders
        // are skipped even when their names match.
        if (!file || !isWrittenFile(*file) || ::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(status.st_mode))
            continue;
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
        // A file last written 11 minutes ago is removed and one written 9 minutes ago stays. A
        // time in the future gives a negative age, so that file stays too.
        if (now - written >= temporaryFileLifetime)
            stale.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    size_t removed = 0;
    // Counts successful deletions alone; a file that another process removed first is not counted.
    for (const std::string& name : stale)
        removed += ::unlinkat(folder, name.c_str(), 0) == 0;
    if (removed > 0)
        roreDedLog("Removed " + std::to_string(removed) + " temporary files that interrupted writes left");
}

std::optional<std::string> removeEntry(int folder, const std::filesystem::path& name)
{
    if (int error = removeEntryAt(folder, name.c_str()))
        return systemError(error);
    return std::nullopt;
}

std::optional<std::string> excludeFromBackup(int descriptor)
{
    if (fsetxattr(descriptor, backupAttribute, backupExcluded.data(), backupExcluded.size(), 0) != 0
        && !attributesUnsupported(errno))
        return systemError(errno);
    return std::nullopt;
}
