#pragma once

#include <filesystem>

// Brings files of older storage layouts into the current one. Nothing here fails loudly: what cannot be moved
// is reported and left where it was, and a file already in the current layout always wins.

// Older versions kept a program's files in its own folder of the group container; they move into the group's
// shared root. A program that is an extension of its group must not carry its own identity into the shared
// root, so its identity files are deleted instead.
enum class MergingProgram {
    mainApplication,
    extension,
};
void mergeLegacyGroupFolder(const std::filesystem::path& legacyFolder, const std::filesystem::path& root,
                            MergingProgram program);

// Before project folders, every storage file lay directly in the root; each one moves into the project folder.
void migrateRootFilesIntoProjectFolder(const std::filesystem::path& root, const std::filesystem::path& projectFolder);
