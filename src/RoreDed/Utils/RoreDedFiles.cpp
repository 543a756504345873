/*
 * Deletes and creates storage paths without throwing; failures of the deletion or of mkdir are
 * only logged, so callers get no result to check.
 */
#include "RoreDed/Utils/RoreDedFiles.h"

#include "RoreDed/Runtime/RoreDedLog.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

void deleteSafely(const std::filesystem::path& path)
{
    std::error_code error;
    // Looks at a symbolic link itself, so a dangling one still counts as there and is removed.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error)))
        return;
    std::filesystem::remove_all(path, error);
    if (error)
        roreDedLog("Error trying to delete file " + path.string() + " " + error.message());
}

void createDirectoryAtURLIfNeeded(const std::filesystem::path& path)
{
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error)))
        return;
    // Each missing folder is made the owner's alone, whatever the umask.
    std::filesystem::path reached;
    for (const std::filesystem::path& name : path) {
        reached /= name;
        // EEXIST is expected for parents already there, and for a folder made by another process
        // meanwhile. Existing folders keep their permissions.
        if (::mkdir(reached.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            roreDedLog("Error creating storage directory: " + std::generic_category().message(errno));
            return;
        }
    }
}
