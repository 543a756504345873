#include "RoreDed/Storage/StorageFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* backupAttribute = "user.xdg.robots.backup";
constexpr std::string_view backupExcluded = "false";

std::string systemError(int error)
{
    return std::strerror(error);
}

bool attributesUnsupported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP;
}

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
        m_descriptor = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int m_descriptor;
};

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

} // namespace

FileContents readWholeFile(const std::filesystem::path& file)
{
    Descriptor descriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (descriptor.get() < 0)
        return {std::nullopt, systemError(errno)};
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t count = ::read(descriptor.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return {std::nullopt, systemError(errno)};
        }
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(count));
    }
    return {std::move(bytes), {}};
}

std::optional<std::string> writeFileAtomically(const std::filesystem::path& file, std::string_view bytes)
{
    // A leading dot and a random suffix keep the temporary name apart from every storage file.
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    std::vector<char> temporaryName(pattern.begin(), pattern.end());
    temporaryName.push_back('\0');
    Descriptor descriptor(mkostemp(temporaryName.data(), O_CLOEXEC));
    if (descriptor.get() < 0)
        return systemError(errno);
    auto fail = [&](int error) -> std::optional<std::string> {
        ::unlink(temporaryName.data());
        return systemError(error);
    };
    if (int error = writeAll(descriptor.get(), bytes))
        return fail(error);
    if (::fsync(descriptor.get()) != 0)
        return fail(errno);
    if (fsetxattr(descriptor.get(), backupAttribute, backupExcluded.data(), backupExcluded.size(), 0) != 0
        && !attributesUnsupported(errno))
        return fail(errno);
    if (int error = descriptor.close())
        return fail(error);
    if (::rename(temporaryName.data(), file.c_str()) != 0)
        return fail(errno);
    return std::nullopt;
}

std::optional<std::string> excludeFromBackup(const std::filesystem::path& path)
{
    if (setxattr(path.c_str(), backupAttribute, backupExcluded.data(), backupExcluded.size(), 0) != 0
        && !attributesUnsupported(errno))
        return systemError(errno);
    return std::nullopt;
}
