#include "Platform/SingleInstance/PrivateFolder.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t othersAccess = S_IRWXG | S_IRWXO;

// A real folder (not a link to one) that this user owns.
bool isOwnFolder(const struct stat& status)
{
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

std::optional<std::filesystem::path> runtimeFolderFromEnvironment()
{
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    // The XDG base-directory rules say a relative path is to be ignored.
    if (!value || value[0] != '/')
        return std::nullopt;
    struct stat status {};
    if (::lstat(value, &status) != 0 || !isOwnFolder(status) || (status.st_mode & othersAccess) != 0)
        return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> homeFolder()
{
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::filesystem::path(home);
    const struct passwd* user = ::getpwuid(::geteuid());
    if (user && user->pw_dir && user->pw_dir[0] == '/')
        return std::filesystem::path(user->pw_dir);
    return std::nullopt;
}

// Makes `folder` with mode 0700, or takes the one of this user's that is there, closing it to others.
bool makeOwnFolder(const std::filesystem::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !isOwnFolder(status))
        return false;
    return (status.st_mode & othersAccess) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

} // namespace

std::optional<std::filesystem::path> privateRuntimeFolder()
{
    if (std::optional<std::filesystem::path> runtime = runtimeFolderFromEnvironment())
        return runtime;
    const std::optional<std::filesystem::path> home = homeFolder();
    if (!home)
        return std::nullopt;
    const std::filesystem::path cache = *home / ".cache";
    // The cache folder is usually there already; a new one gets the mode the XDG rules ask for.
    ::mkdir(cache.c_str(), 0700);
    const std::filesystem::path folder = cache / "vemblark-runtime";
    if (!makeOwnFolder(folder))
        return std::nullopt;
    return folder;
}

bool ownedByAnotherUser(const std::filesystem::path& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && status.st_uid != ::geteuid();
}
