#include "Platform/Files/ReadableFile.h"

#include "Platform/Files/LinkRule.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

using platformfiles::FolderWalk;
using platformfiles::OpenFolder;
using platformfiles::RefusedLink;

constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// Links in the name's last place, and names exchanged in between, given up on after this many in a row.
constexpr int maximumOpenAttempts = 40;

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
    std::optional<RefusedLink> refusedLink;
};

Opening opened(int descriptor) { return {descriptor, 0, std::nullopt}; }
Opening failure(int error = errno) { return {-1, error, std::nullopt}; }
Opening refusal(RefusedLink link) { return {-1, 0, std::move(link)}; }

std::string lastName(const std::filesystem::path& path)
{
    return path.has_filename() ? path.filename().string() : ".";
}

// Opens `name` in `first`. A link there is followed when the rule allows it in the folder holding it, from the target
// read through a descriptor of the very link checked, so a name exchanged in between cannot slip another link in;
// its target's way is walked under the same rule.
Opening openInFolder(const OpenFolder& first, std::string name)
{
    const OpenFolder* folder = &first;
    std::optional<OpenFolder> targetFolder;
    for (int attempt = 0; attempt < maximumOpenAttempts; ++attempt) {
        const int descriptor = ::openat(folder->descriptor(), name.c_str(), readFlags | O_NOFOLLOW);
        if (descriptor >= 0)
            return opened(descriptor);
        if (errno != ELOOP)
            return failure();
        const OwnedDescriptor link{::openat(folder->descriptor(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        if (link.value < 0)
            return failure();
        struct stat folderStatus {};
        struct stat linkStatus {};
        if (::fstat(folder->descriptor(), &folderStatus) != 0 || ::fstat(link.value, &linkStatus) != 0)
            return failure();
        if (!S_ISLNK(linkStatus.st_mode))
            continue; // exchanged for something else since: opened again
        if (const std::optional<RefusedLink::Reason> reason = platformfiles::linkRefusal(folderStatus, linkStatus))
            return refusal(RefusedLink{*reason, folder->path() / name});
        const std::optional<std::filesystem::path> target = platformfiles::linkTarget(link.value);
        if (!target)
            return failure();
        FolderWalk walk = platformfiles::walkToFolder(target->parent_path(), folder);
        if (walk.refusedLink)
            return refusal(*walk.refusedLink);
        if (!walk.folder)
            return failure(walk.error);
        targetFolder = std::move(walk.folder);
        folder = &*targetFolder;
        name = lastName(*target);
    }
    return failure(ELOOP);
}

platformfiles::ReadableFile::Outcome outcomeOf(RefusedLink::Reason reason)
{
    switch (reason) {
    case RefusedLink::Reason::placedInFolderOthersWrite:
        return platformfiles::ReadableFile::Outcome::linkOfAnotherUser;
    case RefusedLink::Reason::inAnotherUsersFolder:
        break;
    }
    return platformfiles::ReadableFile::Outcome::linkInAnotherUsersFolder;
}

} // namespace

namespace platformfiles {

ReadableFile ReadableFile::open(const std::filesystem::path& path)
{
    FolderWalk walk = walkToFolder(path.parent_path());
    std::optional<RefusedLink> refused = std::move(walk.refusedLink);
    Opening opening = failure(walk.error);
    if (walk.folder)
        opening = openInFolder(*walk.folder, lastName(path));
    if (opening.refusedLink)
        refused = std::move(opening.refusedLink);
    if (refused) {
        ReadableFile file(path, outcomeOf(refused->reason));
        file.m_refusedLink = std::move(refused->link);
        return file;
    }
    ReadableFile file(path, opening.descriptor >= 0 ? Outcome::opened : Outcome::failed, opening.descriptor,
                      opening.error);
    file.m_folder = std::move(walk.folder);
    if (opening.descriptor >= 0 && ::fstat(opening.descriptor, &file.m_status) != 0) {
        file.m_outcome = Outcome::failed;
        file.m_openError = errno;
    }
    return file;
}

ReadableFile::ReadableFile(std::filesystem::path path, Outcome outcome, int descriptor, int openError)
    : m_path(std::move(path)), m_outcome(outcome), m_descriptor(descriptor), m_openError(openError)
{
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_outcome(other.m_outcome),
      m_descriptor(std::exchange(other.m_descriptor, -1)),
      m_openError(other.m_openError),
      m_status(other.m_status),
      m_refusedLink(std::move(other.m_refusedLink)),
      m_folder(std::move(other.m_folder))
{
}

ReadableFile::~ReadableFile()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

} // namespace platformfiles
