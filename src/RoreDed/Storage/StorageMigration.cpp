/*
 * Moves stored files out of two older places, a program's own folder in a group container and the
 * storage root itself, by copying each file and then deleting its source. Both entry points follow
 * one rule: a source is deleted only once its copy succeeded or when the target name is already
 * taken, so an interrupted run can simply be repeated. Failures go to the log and the work goes on
 * with the next file. The merge walks whatever the old folder holds, while the move into the
 * project folder looks only for the names of known storage keys.
 */
#include "RoreDed/Storage/StorageMigration.h"

#include "Platform/Files/PrivateFolders.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/StorageFiles.h"
#include "RoreDed/Storage/StorageKey.h"
#include "RoreDed/Utils/RoreDedFiles.h"

#include <fcntl.h>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The files that make up who the user is; an extension leaves them to the main application.
const std::set<std::string, std::less<>>& identityFileNames()
{
    // Built once on first use. The transparent comparator lets the set be searched with any string
    // type that compares with std::string.
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> all;
        for (StorageKey key : {StorageKey::distinctId, StorageKey::anonymousId, StorageKey::isIdentified,
                               StorageKey::groups, StorageKey::registerProperties, StorageKey::personPropertiesForFlags,
                               StorageKey::groupPropertiesForFlags, StorageKey::personPropertiesHash})
            all.emplace(rawValue(key));
        return all;
    }();
    return names;
}

// Copies a file or folder; a file goes through a temporary file so a crash never leaves half of it at `to`.
std::optional<std::string> copyItem(const fs::path& from, const fs::path& to)
{
    // The link itself is examined, not its target, so a link to a folder is not copied as a folder
    // tree.
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(from, error))) {
        fs::copy(from, to, fs::copy_options::recursive, error);
        return error ? std::optional(error.message()) : std::nullopt;
    }
    FileContents contents = readWholeFile(AT_FDCWD, from);
    if (!contents.bytes)
        return contents.error;
    return writeFileAtomically(AT_FDCWD, to, *contents.bytes);
}

std::optional<std::string> removeItem(const fs::path& path)
{
    // A path that is already gone counts as removed, since remove_all reports no error for it.
    std::error_code error;
    fs::remove_all(path, error);
    return error ? std::optional(error.message()) : std::nullopt;
}

bool isEmptyDirectory(const fs::path& path)
{
    // False on any error, so a folder that cannot be examined is kept.
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error)) && fs::is_empty(path, error) && !error;
}

bool removeEmptyDirectory(const fs::path& path)
{
    // fs::remove refuses a folder with entries, so a file that arrives after the emptiness check
    // is not lost.
    std::error_code error;
    if (fs::remove(path, error) && !error)
        return true;
    roreDedLog("Failed to remove empty directory at " + path.string() + ": " + error.message());
    return false;
}

// Merges depth first. With a target that already holds "a", a source holding "a" and "b" gives up
// both: "a" is deleted without a copy and "b" is copied, then deleted.
void moveContents(const fs::path& source, const fs::path& target, bool skipIdentity)
{
    createDirectoryAtURLIfNeeded(target);
    std::error_code error;
    // The names are collected first because the loop below deletes entries, and a directory
    // iterator need not cope with changes made during the walk.
    std::vector<fs::path> entries;
    for (fs::directory_iterator entry(source, error), end; !error && entry != end; entry.increment(error))
        entries.push_back(entry->path());
    if (error) {
        roreDedLog("Error reading directory contents at " + source.string() + ": " + error.message());
        return;
    }
    for (const fs::path& from : entries) {
        fs::path to = target / from.filename();
        if (fs::is_directory(fs::symlink_status(from, error))) {
            moveContents(from, to, skipIdentity);
            // A subfolder that still holds something, such as a file whose copy failed, stays for
            // a later run.
            if (isEmptyDirectory(from))
                removeEmptyDirectory(from);
            continue;
        }
        std::optional<std::string> failure;
        // Matched by file name alone, so an identity name is skipped at any depth.
        bool skipped = skipIdentity && identityFileNames().contains(from.filename().string());
        if (!skipped && !fs::exists(fs::symlink_status(to, error)))
            failure = copyItem(from, to);
        // Reached after a copy, for a name already taken and for a skipped identity file; only a
        // failed copy keeps the source.
        if (!failure)
            failure = removeItem(from);
        if (failure)
            roreDedLog("Failed to migrate file from " + from.string() + " to " + to.string() + ": " + *failure);
    }
}

} // namespace

void mergeLegacyGroupFolder(const fs::path& legacyFolder, const fs::path& root, MergingProgram program)
{
    std::error_code error;
    // The same folder would be emptied into itself.
    if (!fs::exists(fs::symlink_status(legacyFolder, error)) || fs::equivalent(legacyFolder, root, error))
        return;
    // Only a folder of the user's own is read: never a link, nor what another user put there.
    if (std::optional<std::string> refusal
        = platformfiles::preparePrivateFolder(legacyFolder.parent_path(), legacyFolder, false)) {
        roreDedLog(*refusal);
        return;
    }
    bool extension = program == MergingProgram::extension;
    roreDedLog("[RoreDed] Legacy folder found at " + legacyFolder.string()
               + (extension ? ", merging from extension... (skipping 8 identity keys)"
                            : ", merging from main app... (migrating all keys)"));
    moveContents(legacyFolder, root, extension);
    if (isEmptyDirectory(legacyFolder) && removeEmptyDirectory(legacyFolder))
        roreDedLog("[RoreDed] Successfully migrated and removed legacy folder at " + legacyFolder.string());
}

void migrateRootFilesIntoProjectFolder(const fs::path& root, const fs::path& projectFolder)
{
    std::error_code error;
    if (!fs::is_directory(root, error))
        return;
    // Only names of known keys are touched; anything else in the root stays.
    for (StorageKey key : allStorageKeys()) {
        std::string fileName(rawValue(key));
        fs::path legacy = root / fileName;
        fs::path current = projectFolder / fileName;
        // A project token may itself be named like a storage file; its folder is not a legacy file.
        if (legacy == projectFolder || !fs::exists(fs::symlink_status(legacy, error)))
            continue;
        if (!fs::exists(fs::symlink_status(current, error))) {
            // A failed copy keeps the legacy file, to try again at the next start.
            if (std::optional<std::string> failure = copyItem(legacy, current)) {
                roreDedLog("Error during storage migration for file " + fileName + " at path " + legacy.string() + ": "
                           + *failure);
                continue;
            }
        }
        // If this fails, the next run finds the current file in place and only tries the removal
        // again.
        if (std::optional<std::string> failure = removeItem(legacy))
            roreDedLog("Could not delete file " + fileName + " at path " + legacy.string() + ": " + *failure);
    }
}
