#include "Platform/Files/NewFileWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <utility>

namespace platformfiles {

namespace {

// Far more names than any folder holds copies of one picture; past it, something else is wrong.
constexpr int maximumNameAttempts = 10000;
constexpr int maximumTemporaryAttempts = 100;

std::string systemMessage(int errnoValue)
{
    char buffer[256];
    // GNU strerror_r: returns a pointer to the text, which may or may not be `buffer`.
    return strerror_r(errnoValue, buffer, sizeof buffer);
}

std::string quoted(const std::filesystem::path& path) { return "\"" + path.filename().string() + "\""; }

std::string randomSuffix()
{
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string suffix(8, 'x');
    for (char& c : suffix)
        c = alphabet[pick(generator)];
    return suffix;
}

// A hidden name beside the destination, so the final move stays inside one file system. It carries at most the
// start of the destination's name, so a destination name near the file system's limit still has room for it.
std::string temporaryName(const std::string& preferredName)
{
    constexpr std::size_t longestNamePart = 128;
    return "." + preferredName.substr(0, longestNamePart) + "." + randomSuffix() + ".tmp";
}

enum class MoveOutcome { moved, nameTaken, unsupported, failed };

// Moves `from` to `to` in `folder` only if nothing is at `to`. Where the file system does not offer an exclusive
// rename, a hard link (which never replaces) followed by removing the temporary name does the same. Many FUSE file
// systems (phones, cloud and archive mounts) offer neither: unsupported.
MoveOutcome moveWithoutReplacing(int folder, const std::string& from, const std::string& to, int& errnoValue)
{
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return MoveOutcome::moved;
    errnoValue = errno;
    if (errnoValue == EEXIST)
        return MoveOutcome::nameTaken;
    if (errnoValue != EINVAL && errnoValue != ENOSYS)
        return MoveOutcome::failed;
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) {
        errnoValue = errno;
        if (errnoValue == EEXIST)
            return MoveOutcome::nameTaken;
        const bool withoutLinks = errnoValue == EPERM || errnoValue == ENOSYS || errnoValue == EOPNOTSUPP;
        return withoutLinks ? MoveOutcome::unsupported : MoveOutcome::failed;
    }
    ::unlinkat(folder, from.c_str(), 0);
    return MoveOutcome::moved;
}

// Moves the temporary file `temporary` in `folder` to another hidden name as a finished file would be moved into
// place, and renames `temporary` after it.
MoveOutcome moveAside(int folder, std::string& temporary, const std::string& preferredName, int& errnoValue)
{
    for (int attempt = 0; attempt < maximumTemporaryAttempts; ++attempt) {
        std::string name = temporaryName(preferredName);
        const MoveOutcome outcome = moveWithoutReplacing(folder, temporary, name, errnoValue);
        if (outcome == MoveOutcome::moved)
            temporary = std::move(name);
        if (outcome != MoveOutcome::nameTaken)
            return outcome;
    }
    errnoValue = EEXIST;
    return MoveOutcome::failed;
}

// Puts the bytes on disk through the open `fileDescriptor`, which it closes. Nothing on success, else the error of
// writing to `path`.
std::optional<Error> fillAndClose(int fileDescriptor, std::span<const uint8_t> bytes, const std::filesystem::path& path)
{
    std::optional<Error> error = writeAllBytes(fileDescriptor, bytes, path);
    // The data must be on disk before the file is told written, or a crash could leave a complete-looking empty one.
    if (!error && ::fsync(fileDescriptor) != 0)
        error = fileWriteError(errno, path);
    // close() is where some network file systems report a failed write.
    if (::close(fileDescriptor) != 0 && !error)
        error = fileWriteError(errno, path);
    return error;
}

} // namespace

Error fileWriteError(int errnoValue, const std::filesystem::path& path)
{
    const std::string name = quoted(path);
    switch (errnoValue) {
    case EACCES:
    case EPERM:
        return {fileErrorDomain, fileWriteNoPermission,
                "You don't have permission to save the file " + name + " in this folder."};
    case ENOSPC:
    case EDQUOT:
        return {fileErrorDomain, fileWriteOutOfSpace, "There isn't enough space to save the file " + name + "."};
    case EFBIG:
        return {fileErrorDomain, fileWriteTooLarge,
                "The file " + name + " couldn't be saved because it would pass the file size limit set for this "
                                     "program."};
    case EROFS:
        return {fileErrorDomain, fileWriteVolumeReadOnly,
                "The file " + name + " couldn't be saved because the volume is read only."};
    case ENOENT:
    case ENOTDIR:
        return {fileErrorDomain, fileNoSuchFile,
                "The file " + name + " couldn't be saved because its folder doesn't exist."};
    case EEXIST:
        return {fileErrorDomain, fileWriteFileExists,
                "The file " + name + " couldn't be saved because a file with the same name already exists."};
    default:
        return {fileErrorDomain, fileWriteUnknown,
                "The file " + name + " couldn't be saved: " + systemMessage(errnoValue) + "."};
    }
}

std::filesystem::path numberedCandidate(const std::filesystem::path& preferredPath, int attempt)
{
    if (attempt <= 1)
        return preferredPath;
    std::filesystem::path name = preferredPath.stem();
    name += " " + std::to_string(attempt);
    name += preferredPath.extension();
    return preferredPath.parent_path() / name;
}

std::optional<Error> writeAllBytes(int fileDescriptor, std::span<const uint8_t> bytes,
                                   const std::filesystem::path& path)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = ::write(fileDescriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return fileWriteError(errno, path);
        }
        if (count == 0)
            return fileWriteError(ENOSPC, path);
        written += static_cast<std::size_t>(count);
    }
    return std::nullopt;
}

PendingFile::PendingFile(OpenFolder folder, std::string preferredName, std::string temporaryName, int fileDescriptor,
                         mode_t permissions)
    : m_folder(std::move(folder)),
      m_preferredName(std::move(preferredName)),
      m_temporaryName(std::move(temporaryName)),
      m_fileDescriptor(fileDescriptor),
      m_permissions(permissions)
{
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : m_folder(std::move(other.m_folder)),
      m_preferredName(std::move(other.m_preferredName)),
      m_temporaryName(std::exchange(other.m_temporaryName, {})),
      m_fileDescriptor(std::exchange(other.m_fileDescriptor, -1)),
      m_permissions(other.m_permissions)
{
}

PendingFile::~PendingFile() { discard(); }

std::filesystem::path PendingFile::preferredPath() const { return m_folder.path() / m_preferredName; }

void PendingFile::discard()
{
    if (m_fileDescriptor >= 0)
        ::close(m_fileDescriptor);
    m_fileDescriptor = -1;
    if (!m_temporaryName.empty())
        ::unlinkat(m_folder.descriptor(), m_temporaryName.c_str(), 0);
    m_temporaryName.clear();
}

Result<PendingFile> PendingFile::create(const OpenFolder& folder, const std::string& preferredName, mode_t permissions)
{
    const std::filesystem::path preferredPath = folder.path() / preferredName;
    // A folder of its own, for a pending file may outlive the caller's.
    OpenFolder held(::fcntl(folder.descriptor(), F_DUPFD_CLOEXEC, 0), folder.path());
    if (held.descriptor() < 0)
        return fileWriteError(errno, preferredPath);
    for (int attempt = 0; attempt < maximumTemporaryAttempts; ++attempt) {
        std::string name = temporaryName(preferredName);
        // The umask limits the permissions, as for any file the user creates; the file is never more open than
        // the finished one will be.
        const int fd = ::openat(held.descriptor(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
        if (fd >= 0)
            return PendingFile(std::move(held), preferredName, std::move(name), fd, permissions);
        if (errno != EEXIST)
            return fileWriteError(errno, preferredPath);
    }
    return fileWriteError(EEXIST, preferredPath);
}

Result<std::filesystem::path> PendingFile::commit(std::span<const uint8_t> bytes)
{
    if (m_fileDescriptor < 0)
        return fileWriteError(EBADF, preferredPath());
    auto fail = [this](Error error) -> Result<std::filesystem::path> {
        discard();
        return error;
    };

    // Whether the finished file can be moved into place is learnt on the empty one, so that where it cannot the
    // bytes are written once, under their final name.
    int errnoValue = 0;
    switch (moveAside(m_folder.descriptor(), m_temporaryName, m_preferredName, errnoValue)) {
    case MoveOutcome::moved:
        break;
    case MoveOutcome::unsupported:
        discard();
        return writeUnderFreeName(bytes);
    case MoveOutcome::nameTaken:
    case MoveOutcome::failed:
        return fail(fileWriteError(errnoValue, preferredPath()));
    }

    const int fileDescriptor = std::exchange(m_fileDescriptor, -1);
    if (std::optional<Error> error = fillAndClose(fileDescriptor, bytes, preferredPath()))
        return fail(*error);

    for (int attempt = 1; attempt <= maximumNameAttempts; ++attempt) {
        const std::string candidate = numberedCandidate(m_preferredName, attempt).string();
        switch (moveWithoutReplacing(m_folder.descriptor(), m_temporaryName, candidate, errnoValue)) {
        case MoveOutcome::moved:
            m_temporaryName.clear();
            return m_folder.path() / candidate;
        case MoveOutcome::nameTaken:
            continue;
        case MoveOutcome::unsupported:
        case MoveOutcome::failed:
            return fail(fileWriteError(errnoValue, m_folder.path() / candidate));
        }
    }
    return fail(fileWriteError(EEXIST, preferredPath()));
}

// Never replacing a file still holds: the name is made only where nothing stands. A crash while writing could leave
// it unfinished, which a move into place would not; a write that fails removes it.
Result<std::filesystem::path> PendingFile::writeUnderFreeName(std::span<const uint8_t> bytes)
{
    for (int attempt = 1; attempt <= maximumNameAttempts; ++attempt) {
        const std::string candidate = numberedCandidate(m_preferredName, attempt).string();
        const std::filesystem::path candidatePath = m_folder.path() / candidate;
        const int fd = ::openat(m_folder.descriptor(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                m_permissions);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return fileWriteError(errno, candidatePath);
        }
        if (std::optional<Error> error = fillAndClose(fd, bytes, candidatePath)) {
            ::unlinkat(m_folder.descriptor(), candidate.c_str(), 0);
            return *error;
        }
        return candidatePath;
    }
    return fileWriteError(EEXIST, preferredPath());
}

std::optional<Error> checkFolderTakesNewFile(const OpenFolder& folder, const std::string& preferredName)
{
    const int fd = ::openat(folder.descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Without unnamed files (some kernels and file systems), or in a folder removed since it was opened (EPERM where
    // a named file meets ENOENT), the error a write would meet is that of a named file.
    Result<PendingFile> probe = PendingFile::create(folder, preferredName);
    if (!probe)
        return probe.error();
    return std::nullopt; // the probe removes its file as it goes
}

Result<std::filesystem::path> writeNewFile(const OpenFolder& folder, const std::string& preferredName,
                                           std::span<const uint8_t> bytes, mode_t permissions)
{
    Result<PendingFile> file = PendingFile::create(folder, preferredName, permissions);
    if (!file)
        return file.error();
    return file.value().commit(bytes);
}

} // namespace platformfiles
