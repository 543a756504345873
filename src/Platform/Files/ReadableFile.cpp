#include "Platform/Files/ReadableFile.h"

#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <utility>

namespace {

using platformfiles::ReadableFile;

constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// Names exchanged faster than this many tries in a row are given up on.
constexpr int maximumOpenAttempts = 8;

// Closed when it goes.
struct OwnedDescriptor {
    int value;
    ~OwnedDescriptor()
    {
        if (value >= 0)
            ::close(value);
    }
};

// An opened descriptor, or why there is none.
struct Opening {
    int descriptor = -1;
    int error = 0;
    std::optional<ReadableFile::Outcome> refusedLink{};
    bool noLongerALink = false;
};

Opening failure() { return {-1, errno}; }

// Why the link in `folder` may not be followed; nothing when it may. Its copy lands in that folder.
std::optional<ReadableFile::Outcome> linkRefusal(const struct stat& folder, const struct stat& link)
{
    const uid_t user = ::geteuid();
    if (link.st_uid == user || link.st_uid == 0)
        return std::nullopt;
    // An access list that lets others write shows in the group bits, as its mask.
    const bool othersWrite = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (folder.st_uid == user && !othersWrite)
        return std::nullopt;
    if (othersWrite && link.st_uid != folder.st_uid)
        return ReadableFile::Outcome::linkOfAnotherUser;
    return ReadableFile::Outcome::linkInAnotherUsersFolder;
}

// Follows the link at `path` when it may be followed. The target read is that of the link whose owner was checked,
// through a descriptor of the link itself, so a name exchanged in between cannot slip another link in.
Opening openThroughLink(const std::filesystem::path& path)
{
    const std::filesystem::path folderPath = path.has_parent_path() ? path.parent_path() : ".";
    const OwnedDescriptor folder{::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (folder.value < 0)
        return failure();
    const OwnedDescriptor link{::openat(folder.value, path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (link.value < 0)
        return failure();
    struct stat folderStatus {};
    struct stat linkStatus {};
    if (::fstat(folder.value, &folderStatus) != 0 || ::fstat(link.value, &linkStatus) != 0)
        return failure();
    if (!S_ISLNK(linkStatus.st_mode))
        return {.noLongerALink = true};
    if (const std::optional<ReadableFile::Outcome> refusal = linkRefusal(folderStatus, linkStatus))
        return {.refusedLink = refusal};
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlinkat(link.value, "", target.data(), target.size());
    if (length < 0)
        return failure();
    if (static_cast<std::size_t>(length) >= target.size())
        return {-1, ENAMETOOLONG};
    // A relative target starts from the link's folder.
    const int descriptor = ::openat(folder.value, target.data(), readFlags);
    return descriptor >= 0 ? Opening{descriptor} : failure();
}

Opening openFollowingOnlyTrustedLinks(const std::filesystem::path& path)
{
    for (int attempt = 0; attempt < maximumOpenAttempts; ++attempt) {
        const int descriptor = ::open(path.c_str(), readFlags | O_NOFOLLOW);
        if (descriptor >= 0)
            return {descriptor};
        if (errno != ELOOP)
            return failure();
        const Opening opening = openThroughLink(path);
        if (!opening.noLongerALink)
            return opening;
    }
    return {-1, EAGAIN};
}

} // namespace

namespace platformfiles {

ReadableFile ReadableFile::open(const std::filesystem::path& path)
{
    const Opening opening = openFollowingOnlyTrustedLinks(path);
    if (opening.refusedLink)
        return ReadableFile(*opening.refusedLink);
    if (opening.descriptor < 0)
        return ReadableFile(Outcome::failed, -1, opening.error);
    ReadableFile file(Outcome::opened, opening.descriptor);
    if (::fstat(opening.descriptor, &file.m_status) != 0)
        return ReadableFile(Outcome::failed, -1, errno);
    return file;
}

ReadableFile::ReadableFile(Outcome outcome, int descriptor, int openError)
    : m_outcome(outcome), m_descriptor(descriptor), m_openError(openError)
{
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : m_outcome(other.m_outcome),
      m_descriptor(std::exchange(other.m_descriptor, -1)),
      m_openError(other.m_openError),
      m_status(other.m_status)
{
}

ReadableFile::~ReadableFile()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

} // namespace platformfiles
