#include "Platform/Files/LinkRule.h"

#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace platformfiles {

namespace {

// As many links as the kernel follows on one path before it answers ELOOP.
constexpr int maximumLinks = 40;

FolderWalk walkFailure(int error) { return {std::nullopt, std::nullopt, error}; }

// A descriptor of where a walk starts: the root, `from`, or the working folder.
int startOf(const std::filesystem::path& path, const OpenFolder* from)
{
    if (path.is_absolute())
        return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return ::openat(from ? from->descriptor() : AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Opens `name` in `folder` without following a link there. A folder is opened as a folder (O_DIRECTORY), so that a
// share the system mounts on first use is mounted, as a lookup through the name mounts it; an open of any kind would
// take the empty mount point as it stands. A link or a file meets ENOTDIR so, and is then opened as what it is.
int openName(const OpenFolder& folder, const std::string& name)
{
    constexpr int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    const int descriptor = ::openat(folder.descriptor(), name.c_str(), flags | O_DIRECTORY);
    if (descriptor >= 0 || errno != ENOTDIR)
        return descriptor;
    return ::openat(folder.descriptor(), name.c_str(), flags);
}

void prependNames(std::deque<std::string>& names, const std::filesystem::path& path)
{
    const std::filesystem::path relative = path.relative_path();
    names.insert(names.begin(), relative.begin(), relative.end());
}

} // namespace

std::optional<RefusedLink::Reason> linkRefusal(const struct stat& folder, const struct stat& link)
{
    const uid_t user = ::geteuid();
    if (link.st_uid == user || link.st_uid == 0)
        return std::nullopt;
    // An access list that lets others write shows in the group bits, as its mask.
    const bool othersWrite = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (folder.st_uid == user && !othersWrite)
        return std::nullopt;
    if (othersWrite && link.st_uid != folder.st_uid)
        return RefusedLink::Reason::placedInFolderOthersWrite;
    return RefusedLink::Reason::inAnotherUsersFolder;
}

std::optional<std::filesystem::path> linkTarget(int link)
{
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
    if (length < 0)
        return std::nullopt;
    if (static_cast<std::size_t>(length) >= target.size()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    return std::filesystem::path(std::string(target.data(), static_cast<std::size_t>(length)));
}

FolderWalk walkToFolder(const std::filesystem::path& path, const OpenFolder* from)
{
    const std::filesystem::path asked = from && path.is_relative() ? from->path() / path : path;
    OpenFolder folder(startOf(path, from), asked);
    if (folder.descriptor() < 0)
        return walkFailure(errno);
    // Where the walk is, for naming a refused link: the targets of the links followed take the place of their names.
    std::filesystem::path shown = path.is_absolute() ? "/" : from ? from->path() : "";
    std::deque<std::string> names;
    prependNames(names, path);
    int linksFollowed = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name.empty() || name == ".")
            continue;
        OpenFolder next(openName(folder, name), asked);
        struct stat status {};
        if (next.descriptor() < 0 || ::fstat(next.descriptor(), &status) != 0)
            return walkFailure(errno);
        if (S_ISDIR(status.st_mode)) {
            folder = std::move(next);
            shown /= name;
            continue;
        }
        if (!S_ISLNK(status.st_mode))
            return walkFailure(ENOTDIR);
        if (++linksFollowed > maximumLinks)
            return walkFailure(ELOOP);
        struct stat folderStatus {};
        if (::fstat(folder.descriptor(), &folderStatus) != 0)
            return walkFailure(errno);
        if (const std::optional<RefusedLink::Reason> refusal = linkRefusal(folderStatus, status))
            return {std::nullopt, RefusedLink{*refusal, shown / name}, 0};
        const std::optional<std::filesystem::path> target = linkTarget(next.descriptor());
        if (!target)
            return walkFailure(errno);
        if (target->is_absolute()) {
            folder = OpenFolder(startOf(*target, nullptr), asked);
            if (folder.descriptor() < 0)
                return walkFailure(errno);
            shown = "/";
        }
        prependNames(names, *target);
    }
    return {std::move(folder), std::nullopt, 0};
}

} // namespace platformfiles
