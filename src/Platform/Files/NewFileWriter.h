#pragma once

#include "Platform/Files/FileError.h"
#include "Platform/Files/OpenFolder.h"
#include "Platform/Files/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

namespace platformfiles {

// Writes a byte buffer to a file that did not exist before, in `folder` held open: the folder checked is the folder
// written, whatever its path leads to by now. The bytes go to a hidden temporary file in that folder, are flushed to
// disk, and the file is then moved into place without replacing anything (where the file system cannot move it so,
// as PendingFile says): when the preferred name is taken (already, or by a writer that wins a race), the next free
// name in the sequence "photo.jpg", "photo 2.jpg", "photo 3.jpg", ... is used. On failure no temporary file is left
// behind. The file gets `permissions` limited by the umask, as open(2) gives them. Returns the path actually
// written, under the folder's path.
Result<std::filesystem::path> writeNewFile(const OpenFolder& folder, const std::string& preferredName,
                                           std::span<const uint8_t> bytes, mode_t permissions = 0666);

// The same in two steps, for writers that want to know the folder takes a new file before they produce the bytes:
// `create` makes the temporary file, `commit` fills it and moves it into place. A pending file that is never
// committed, or whose commit fails, is removed. It holds the folder open itself. Where the file system can neither
// rename without replacing nor make hard links (many FUSE mounts), `commit` writes the bytes under the first free
// name, made only where nothing stands, and removes it when the write fails.
class PendingFile {
public:
    static Result<PendingFile> create(const OpenFolder& folder, const std::string& preferredName,
                                      mode_t permissions = 0666);
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();

    Result<std::filesystem::path> commit(std::span<const uint8_t> bytes);

private:
    PendingFile(OpenFolder folder, std::string preferredName, std::string temporaryName, int fileDescriptor,
                mode_t permissions);
    std::filesystem::path preferredPath() const;
    void discard();
    Result<std::filesystem::path> writeUnderFreeName(std::span<const uint8_t> bytes);

    OpenFolder m_folder;
    std::string m_preferredName;
    std::string m_temporaryName;
    int m_fileDescriptor = -1;
    mode_t m_permissions;
};

// Whether `folder` takes a new file named `preferredName`, found without leaving one standing there: an unnamed file
// is made in it and dropped, or, where that fails, a hidden one is made and removed at once. Nothing when it does; otherwise the error that writing the file would meet, which says why.
std::optional<Error> checkFolderTakesNewFile(const OpenFolder& folder, const std::string& preferredName);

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
