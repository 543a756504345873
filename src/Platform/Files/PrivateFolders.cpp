#include "Platform/Files/PrivateFolders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platformfiles {

namespace {

constexpr mode_t othersAny = S_IRWXG | S_IRWXO;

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
    Descriptor(Descriptor&& other) noexcept : m_descriptor(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(m_descriptor, other.m_descriptor);
        return *this;
    }
    int get() const { return m_descriptor; }
    int release() { return std::exchange(m_descriptor, -1); }

private:
    int m_descriptor;
};

Error refused(const std::filesystem::path& folder, const std::string& why)
{
    return {fileErrorDomain, fileReadNoPermission, "Refusing the folder " + folder.string() + ": " + why};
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

// Refuses a folder of another user's, with the superuser's taken as this user's when `superuserTrusted` is set.
std::optional<Error> refuseAnotherUsers(int descriptor, const std::filesystem::path& folder, struct stat* status,
                                        bool superuserTrusted)
{
    if (::fstat(descriptor, status) != 0)
        return refused(folder, std::strerror(errno));
    if (status->st_uid != ::geteuid() && !(superuserTrusted && status->st_uid == 0))
        return refused(folder, "it belongs to another user");
    return std::nullopt;
}

// Refuses a folder of another user's; closes one that others may reach, which is this user's all the same.
std::optional<Error> checkOwnFolder(int descriptor, const std::filesystem::path& folder)
{
    struct stat status {};
    if (std::optional<Error> refusal = refuseAnotherUsers(descriptor, folder, &status, false))
        return refusal;
    if ((status.st_mode & othersAny) != 0 && ::fchmod(descriptor, S_IRWXU) != 0)
        return refused(folder, std::string("it cannot be closed to other users: ") + std::strerror(errno));
    return std::nullopt;
}

// The base is taken where it leads, as it is, but whoever else may rename or replace what lies in it could swap the
// folders below it for links: it must be this user's (or the superuser's, as /tmp is), and no one else may write to
// it unless the sticky bit keeps them to their own entries. Write access for the user's own group (a umask of 002
// with a group of the user's alone) is no one else's.
std::optional<Error> checkBase(int descriptor, const std::filesystem::path& base)
{
    struct stat status {};
    if (std::optional<Error> refusal = refuseAnotherUsers(descriptor, base, &status, true))
        return refusal;
    const bool othersWrite = (status.st_mode & S_IWOTH) != 0
        || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != ::getegid());
    if (othersWrite && (status.st_mode & S_ISVTX) == 0)
        return refused(base, "others may write to it");
    return std::nullopt;
}

// Makes the missing folders of `path` one level at a time, each the owner's alone; existing ones stay as they are.
void makeMissingFolders(const std::filesystem::path& path)
{
    std::filesystem::path reached;
    for (const std::filesystem::path& name : path) {
        reached /= name;
        ::mkdir(reached.c_str(), S_IRWXU);
    }
}

// Opens (and with `create` first makes) the folder `name` in `parent`, never through a link, and checks it.
Result<Descriptor> openChecked(int parent, const std::filesystem::path& name, const std::filesystem::path& reached,
                               bool create)
{
    if (create && ::mkdirat(parent, name.c_str(), S_IRWXU) != 0 && errno != EEXIST)
        return refused(reached, std::strerror(errno));
    Descriptor next(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0)
        return refused(reached, openFailure(errno, parent, name.c_str()));
    if (std::optional<Error> refusal = checkOwnFolder(next.get(), reached))
        return *refusal;
    return Result<Descriptor>(std::move(next));
}

} // namespace

PrivateFolder::PrivateFolder(int descriptor, std::filesystem::path path)
    : m_descriptor(descriptor), m_path(std::move(path))
{
}

PrivateFolder::~PrivateFolder()
{
    ::close(m_descriptor);
}

Result<std::shared_ptr<const PrivateFolder>> PrivateFolder::open(const std::filesystem::path& base,
                                                                 const std::filesystem::path& folder, bool create)
{
    const std::filesystem::path relative = folder.lexically_normal().lexically_relative(base.lexically_normal());
    if (relative.empty() || *relative.begin() == "..")
        return refused(folder, "it is not inside " + base.string());
    if (create)
        makeMissingFolders(base);
    Descriptor current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0)
        return refused(base, openFailure(errno));
    if (std::optional<Error> refusal = checkBase(current.get(), base))
        return *refusal;
    std::filesystem::path reached = base;
    for (const std::filesystem::path& name : relative) {
        if (name == ".")
            continue;
        reached /= name;
        Result<Descriptor> next = openChecked(current.get(), name, reached, create);
        if (!next)
            return next.error();
        current = std::move(next.value());
    }
    return std::shared_ptr<const PrivateFolder>(new PrivateFolder(current.release(), std::move(reached)));
}

Result<std::shared_ptr<const PrivateFolder>> PrivateFolder::child(const std::string& name, bool create) const
{
    const std::filesystem::path reached = m_path / name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return refused(reached, "it is not a folder's name");
    Result<Descriptor> opened = openChecked(m_descriptor, name, reached, create);
    if (!opened)
        return opened.error();
    return std::shared_ptr<const PrivateFolder>(new PrivateFolder(opened.value().release(), reached));
}

std::optional<std::string> preparePrivateFolder(const std::filesystem::path& base, const std::filesystem::path& folder,
                                                bool create)
{
    Result<std::shared_ptr<const PrivateFolder>> opened = PrivateFolder::open(base, folder, create);
    if (!opened)
        return opened.error().localizedDescription;
    return std::nullopt;
}

DIR* openListing(int folder)
{
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!listing && copy >= 0) {
        const int error = errno;
        ::close(copy);
        errno = error;
    }
    return listing;
}

} // namespace platformfiles
