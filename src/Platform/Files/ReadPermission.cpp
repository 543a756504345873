#include "Platform/Files/ReadPermission.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platformfiles {

std::optional<Error> readPermissionError(const std::filesystem::path& path)
{
    // Non-blocking, so that a named pipe standing where a picture was expected does not hold the caller.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor >= 0) {
        ::close(descriptor);
        return std::nullopt;
    }
    if (errno != EACCES && errno != EPERM)
        return std::nullopt;
    return Error{fileErrorDomain, fileReadNoPermission,
                 "You don't have permission to read the file \"" + path.filename().string() + "\"."};
}

} // namespace platformfiles
