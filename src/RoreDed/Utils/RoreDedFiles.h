#pragma once

#include <filesystem>

// Small file operations that never fail loudly: a failure becomes a diagnostic, and callers carry on.

// Removes whatever is at the path, a folder with its contents; nothing to remove is no failure.
void deleteSafely(const std::filesystem::path& path);

// Creates the folder with its missing parents (mode 0700) unless something is already at the path.
void createDirectoryAtURLIfNeeded(const std::filesystem::path& path);
