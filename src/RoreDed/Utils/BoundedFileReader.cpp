/*
 * Opens a name relative to a folder descriptor, checks the entry's type and size, then reads it
 * into a buffer that grows to at most one byte past the limit. Both checks use the open descriptor
 * rather than the name, so what was checked is what is read. Failures come back as error codes.
 */
#include "RoreDed/Utils/BoundedFileReader.h"

#include "RoreDed/Utils/JSONUtils.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::error_code lastError()
{
    return std::error_code(errno, std::generic_category());
}

} // namespace

template<typename Bytes>
RoreDedExpected<Bytes, std::error_code> readBoundedFile(int folder, const std::filesystem::path& name, size_t limit,
                                                        FinalLink finalLink)
{
    // Not blocking: a pipe planted in the file's place must not stall the reader.
    const int file = ::openat(folder, name.c_str(),
                              O_RDONLY | O_NONBLOCK | O_CLOEXEC | (finalLink == FinalLink::refused ? O_NOFOLLOW : 0));
    if (file < 0)
        return lastError();
    // Closes the descriptor on every return below, after the returned error has already captured
    // errno.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{file};
    struct stat status {};
    if (::fstat(file, &status) != 0)
        return lastError();
    if (!S_ISREG(status.st_mode))
        return std::make_error_code(S_ISDIR(status.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > limit)
        return std::make_error_code(std::errc::file_too_large);
    Bytes bytes;
    bytes.resize(static_cast<size_t>(status.st_size));
    size_t filled = 0;
    // The reported size is only a first guess. With 100 bytes reported and a limit of 1000, the
    // full buffer grows to min(1001, 8192) = 1001, and the next read returns 0 and ends the loop.
    for (;;) {
        // One byte more than the limit, to tell a file that grew past it since the fstat.
        if (filled == bytes.size()) {
            if (filled > limit)
                return std::make_error_code(std::errc::file_too_large);
            bytes.resize(std::min(limit + 1, std::max<size_t>(filled * 2, 8192)));
        }
        ssize_t count = ::read(file, bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return lastError();
        if (count == 0)
            break;
        filled += static_cast<size_t>(count);
    }
    if (filled > limit)
        return std::make_error_code(std::errc::file_too_large);
    // Cuts off the unread tail, also when the file shrank after the fstat.
    bytes.resize(filled);
    return bytes;
}

// The template's body is visible only here, so another byte container needs its own instantiation.
template RoreDedExpected<std::string, std::error_code> readBoundedFile<std::string>(int, const std::filesystem::path&,
                                                                                     size_t, FinalLink);
template RoreDedExpected<RoreDedData, std::error_code> readBoundedFile<RoreDedData>(int, const std::filesystem::path&,
                                                                                     size_t, FinalLink);
