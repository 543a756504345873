#pragma once

#include "Platform/Files/FileError.h"
#include "Platform/Files/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

namespace platformfiles {

// Writes a byte buffer to a file that did not exist before. The bytes go to a hidden temporary file in the same
// folder, are flushed to disk, and the file is then moved into place without replacing anything: when the
// preferred name is taken (already, or by a writer that wins a race), the next free name in the sequence
// "photo.jpg", "photo 2.jpg", "photo 3.jpg", ... is used. On failure no temporary file is left behind.
// The file gets `permissions` limited by the umask, as open(2) gives them. Returns the path actually written.
Result<std::filesystem::path> writeNewFile(const std::filesystem::path& preferredPath, std::span<const uint8_t> bytes,
                                           mode_t permissions = 0666);

// The same in two steps, for writers that want to know the folder takes a new file before they produce the bytes:
// `create` makes the temporary file, `commit` fills it and moves it into place. A pending file that is never
// committed, or whose commit fails, is removed.
class PendingFile {
public:
    static Result<PendingFile> create(const std::filesystem::path& preferredPath, mode_t permissions = 0666);
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();

    Result<std::filesystem::path> commit(std::span<const uint8_t> bytes);

private:
    PendingFile(std::filesystem::path preferredPath, std::filesystem::path temporaryPath, int fileDescriptor);
    void discard();

    std::filesystem::path m_preferredPath;
    std::filesystem::path m_temporaryPath;
    int m_fileDescriptor = -1;
};

// Whether the folder of `preferredPath` takes a new file, found without leaving one standing there: an unnamed file
// is made in it and dropped, or, where the file system has no unnamed files, a hidden one is made and removed at
// once. Nothing when it does; otherwise the error that writing the file would meet, which says why.
std::optional<Error> checkFolderTakesNewFile(const std::filesystem::path& preferredPath);

// The `attempt`-th name for a new file wanted at `preferredPath`: attempt 1 is the path itself, attempt n > 1
// inserts " n" before the extension ("photo 2.jpg", "scan 2").
std::filesystem::path numberedCandidate(const std::filesystem::path& preferredPath, int attempt);

// Writes all of `bytes` to the open descriptor, continuing after partial writes and interruptions.
// Nothing on success, else the error of writing to `path`.
std::optional<Error> writeAllBytes(int fileDescriptor, std::span<const uint8_t> bytes,
                                   const std::filesystem::path& path);

// The `fileErrorDomain` error for a failed write or creation of `path` with the system error `errnoValue`.
Error fileWriteError(int errnoValue, const std::filesystem::path& path);

} // namespace platformfiles
