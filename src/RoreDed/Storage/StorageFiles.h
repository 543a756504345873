#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The file operations under the client's storage. Each returns the system's error text instead of failing loudly.

// The whole file, or the error that stopped reading it.
struct FileContents {
    std::optional<std::string> bytes;
    std::string error;
};
FileContents readWholeFile(const std::filesystem::path& file);

// Replaces the file with the bytes in one step: they go to a temporary file beside it, reach the disk, and only
// then take the file's name, so a crash or a full disk leaves the old contents. The new file is excluded from
// backups. Nothing on success, else the error (the old file is then untouched).
std::optional<std::string> writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// Marks the file or folder with the freedesktop backup exclusion (extended attribute user.xdg.robots.backup =
// "false"). A file system without user attributes counts as success: there is nothing to mark.
std::optional<std::string> excludeFromBackup(const std::filesystem::path& path);
