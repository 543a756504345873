/*
 * Remembers which file stood at a name and later tells whether it still stands there. take opens
 * the file and stamps it through the descriptor, and isCurrent compares that stamp with a fresh
 * stat of the name. The object owns the descriptor, so moving hands it over and the destructor
 * closes it.
 */
#include "RoreDed/Storage/StoredFileVersion.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

bool operator==(const timespec& left, const timespec& right)
{
    return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
}

} // namespace

// The change time also moves when a writer rewrites the file in place and then sets the old
// modification time again.
bool StoredFileVersion::Stamp::operator==(const Stamp& other) const
{
    return device == other.device && inode == other.inode && size == other.size && modified == other.modified
        && changed == other.changed;
}

StoredFileVersion::Stamp StoredFileVersion::stampOf(const struct stat& status)
{
    return Stamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

StoredFileVersion::~StoredFileVersion()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

// The source is left as the version of no file, so just one object closes the descriptor.
StoredFileVersion::StoredFileVersion(StoredFileVersion&& other) noexcept
    : m_stamp(std::exchange(other.m_stamp, std::nullopt))
    , m_descriptor(std::exchange(other.m_descriptor, -1))
{
}

StoredFileVersion& StoredFileVersion::operator=(StoredFileVersion&& other) noexcept
{
    if (this != &other) {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
        m_stamp = std::exchange(other.m_stamp, std::nullopt);
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

std::optional<StoredFileVersion> StoredFileVersion::take(int folder, const std::filesystem::path& name)
{
    StoredFileVersion version;
    // Non-blocking, so a planted pipe is held without waiting for a writer; it is never read through this.
    version.m_descriptor = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A missing file is a valid answer, a version without a stamp; any other failure, such as a
    // link at the name, gives nothing.
    if (version.m_descriptor < 0)
        return errno == ENOENT ? std::optional<StoredFileVersion>(std::move(version)) : std::nullopt;
    struct stat status{};
    // The descriptor is examined, not the name, so the stamp belongs to the held file even if the
    // name was replaced since the open.
    if (::fstat(version.m_descriptor, &status) != 0)
        return std::nullopt;
    version.m_stamp = stampOf(status);
    return version;
}

bool StoredFileVersion::isCurrent(int folder, const std::filesystem::path& name) const
{
    struct stat status{};
    // A missing file is current only for the version of no file; any other stat error counts as
    // changed.
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && !m_stamp;
    return m_stamp && stampOf(status) == m_stamp;
}
