#include "RoreDed/Utils/RoreDedFiles.h"

#include "RoreDed/Runtime/RoreDedLog.h"

#include <system_error>

void deleteSafely(const std::filesystem::path& path)
{
    std::error_code error;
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
    std::filesystem::create_directories(path, error);
    if (error)
        roreDedLog("Error creating storage directory: " + error.message());
}
