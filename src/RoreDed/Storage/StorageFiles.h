#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The file operations under the client's storage. Each names its file by a folder's open descriptor and a name in
// it (AT_FDCWD and a path where the folder is not held open), never follows a link, and returns the system's
// error text instead of failing loudly.

// The largest file the storage writes or reads: a value file holds at most one answer of the service (feature
// flags, at most 4 MiB as received) written again, with room to spare. A larger file was not written by the client.
inline constexpr size_t maximumStoredValueBytes = 8 * 1024 * 1024;

// The whole file, or the error that stopped reading it; `missing` when there is no such file. A file larger than
// `maximumStoredValueBytes` is refused without reading it.
struct FileContents {
    std::optional<std::string> bytes;
    std::string error;
    bool missing = false;
};
FileContents readWholeFile(int folder, const std::filesystem::path& name);

// Replaces the file with the bytes in one step: they go to a temporary file beside it (mode 0600), reach the disk,
// and only then take the file's name, so a crash or a full disk leaves the old contents. The new file is excluded
// from backups. Nothing on success, else the error (the old file is then untouched).
std::optional<std::string> writeFileAtomically(int folder, const std::filesystem::path& name, std::string_view bytes);

// writeFileAtomically in two steps, for a caller that decides between them whether the file still takes its name:
// the flush to the disk, which may take long, and the rename, which does not.
struct FlushedFile {
    std::filesystem::path temporary; // beside the file, its bytes on the disk; empty when the write failed
    std::string error;
};
FlushedFile writeFlushedTemporaryFile(int folder, const std::filesystem::path& name, std::string_view bytes);
// Gives the flushed file the name (nothing, or the error), or removes it without.
std::optional<std::string> placeFlushedFile(int folder, const FlushedFile& file, const std::filesystem::path& name);
void discardFlushedFile(int folder, const FlushedFile& file);

// Removes the temporary files that writes of files of the folder (those `isWrittenFile` accepts by name) left when
// they were interrupted (the process killed, the machine stopped): entries named as writeFileAtomically names its
// temporary files, not written to for 10 minutes. A write under way in another process on the folder keeps its file,
// as no write takes that long. Says how many it removed (a diagnostic); nothing else is touched.
void removeStaleTemporaryFiles(int folder, const std::function<bool(std::string_view name)>& isWrittenFile);

// Removes the file, or the folder with everything in it, named `name` in the folder; a link is removed, never
// followed. Nothing when it is gone (or was never there), else the error.
std::optional<std::string> removeEntry(int folder, const std::filesystem::path& name);

// Marks the open file or folder with the freedesktop backup exclusion (extended attribute user.xdg.robots.backup =
// "false"). A file system without user attributes counts as success: there is nothing to mark.
std::optional<std::string> excludeFromBackup(int descriptor);
