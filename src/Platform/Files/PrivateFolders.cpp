#include "Platform/Files/PrivateFolders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr mode_t othersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t othersAny = S_IRWXG | S_IRWXO;

class Folder {
public:
    explicit Folder(int descriptor) : m_descriptor(descriptor) {}
    ~Folder()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    Folder& operator=(Folder&& other) noexcept
    {
        std::swap(m_descriptor, other.m_descriptor);
        return *this;
    }
    int get() const { return m_descriptor; }

private:
    int m_descriptor;
};

std::string refused(const std::filesystem::path& folder, const std::string& why)
{
    return "Refusing the folder " + folder.string() + ": " + why;
}

std::string openFailure(int error, int parent = AT_FDCWD, const char* name = nullptr)
{
    struct stat status {};
    // A link refused by O_NOFOLLOW shows as ELOOP, or as ENOTDIR when a folder was asked for.
    if (error == ELOOP
        || (name && ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)))
        return "it is a symbolic link";
    if (error == ENOTDIR)
        return "it is not a folder";
    return std::strerror(error);
}

// Refuses a folder of another user's or one that others may write to, and closes one that others may read.
std::optional<std::string> checkOwnFolder(int descriptor, const std::filesystem::path& folder)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return refused(folder, std::strerror(errno));
    if (status.st_uid != ::geteuid())
        return refused(folder, "it belongs to another user");
    if ((status.st_mode & othersWrite) != 0)
        return refused(folder, "other users may write to it");
    if ((status.st_mode & othersAny) != 0 && ::fchmod(descriptor, S_IRWXU) != 0)
        return refused(folder, std::string("it cannot be closed to other users: ") + std::strerror(errno));
    return std::nullopt;
}

} // namespace

std::optional<std::string> preparePrivateFolder(const std::filesystem::path& base, const std::filesystem::path& folder,
                                                bool create)
{
    const std::filesystem::path relative = folder.lexically_normal().lexically_relative(base.lexically_normal());
    if (relative.empty() || *relative.begin() == "..")
        return refused(folder, "it is not inside " + base.string());
    if (create) {
        std::error_code ignored;
        std::filesystem::create_directories(base, ignored);
    }
    Folder current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0)
        return refused(base, openFailure(errno));
    std::filesystem::path reached = base;
    for (const std::filesystem::path& name : relative) {
        if (name == ".")
            continue;
        reached /= name;
        if (create && ::mkdirat(current.get(), name.c_str(), S_IRWXU) != 0 && errno != EEXIST)
            return refused(reached, std::strerror(errno));
        Folder next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            return refused(reached, openFailure(errno, current.get(), name.c_str()));
        if (std::optional<std::string> refusal = checkOwnFolder(next.get(), reached))
            return refusal;
        current = std::move(next);
    }
    return std::nullopt;
}
