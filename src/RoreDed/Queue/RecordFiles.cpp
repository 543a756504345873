#include "RoreDed/Queue/RecordFiles.h"

#include "Platform/Files/PrivateFolders.h"
#include "RoreDed/Runtime/RoreDedLog.h"

#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::error_code lastError()
{
    return std::error_code(errno, std::generic_category());
}

} // namespace

bool prepareRecordFolder(const std::filesystem::path& folder)
{
    if (std::optional<std::string> refusal = preparePrivateFolder(folder.parent_path(), folder)) {
        roreDedLog(*refusal);
        return false;
    }
    return true;
}

std::error_code writeRecordFile(const std::filesystem::path& path, const RoreDedData& data)
{
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0)
        return lastError();
    size_t written = 0;
    std::error_code error;
    while (written < data.size()) {
        ssize_t count = ::write(file, data.data() + written, data.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            error = count < 0 ? lastError() : std::make_error_code(std::errc::io_error);
            break;
        }
        written += static_cast<size_t>(count);
    }
    if (::close(file) != 0 && !error)
        error = lastError();
    if (error)
        ::unlink(path.c_str());
    return error;
}

RoreDedExpected<RoreDedData, std::error_code> readRecordFile(const std::filesystem::path& path)
{
    // Not blocking: a pipe planted among the records must not stall the queue.
    int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return lastError();
    RoreDedData data;
    struct stat status {};
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        std::error_code error = S_ISDIR(status.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                                         : std::make_error_code(std::errc::invalid_argument);
        ::close(file);
        return error;
    }
    data.reserve(status.st_size > 0 ? static_cast<size_t>(status.st_size) : 0);
    uint8_t buffer[8192];
    for (;;) {
        ssize_t count = ::read(file, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            std::error_code error = lastError();
            ::close(file);
            return error;
        }
        if (count == 0)
            break;
        data.insert(data.end(), buffer, buffer + count);
    }
    ::close(file);
    return data;
}

std::error_code moveRecordFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return lastError();
    return {};
}

RoreDedExpected<std::vector<std::string>, std::error_code> contentsSortedByCreation(const std::filesystem::path& folder)
{
    struct Listed {
        std::string name;
        int64_t born; // nanoseconds since 1970; the maximum when unknown
    };
    std::vector<Listed> listed;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        Listed each{entry->path().filename().string(), std::numeric_limits<int64_t>::max()};
        struct statx status {};
        if (::statx(AT_FDCWD, entry->path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) == 0
            && (status.stx_mask & STATX_BTIME))
            each.born = status.stx_btime.tv_sec * 1'000'000'000LL + status.stx_btime.tv_nsec;
        listed.push_back(std::move(each));
    }
    if (error)
        return error;
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& left, const Listed& right) {
        return left.born != right.born ? left.born < right.born : left.name < right.name;
    });
    std::vector<std::string> names;
    names.reserve(listed.size());
    for (Listed& each : listed)
        names.push_back(std::move(each.name));
    return names;
}

std::string fileURLText(const std::filesystem::path& path)
{
    return "file://" + std::filesystem::absolute(path).string();
}
