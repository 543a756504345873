#pragma once

#include "Platform/Files/FileError.h"

#include <filesystem>
#include <optional>

namespace platformfiles {

// Why `path` may not be read, when the reason is a permission: of the file, or of a folder on its way (the
// `fileReadNoPermission` error), or another user's link that is not followed (see ReadableFile): placed in a folder
// others can write (`fileReadLinkOfAnotherUser`) or lying in a folder another user owns, where its copy would land
// (`fileReadLinkInAnotherUsersFolder`); each naming the file. Nothing when the file opens for reading, or fails to for
// another reason (missing, a device that does not answer), which the reader reports in its own words.
std::optional<Error> readPermissionError(const std::filesystem::path& path);

} // namespace platformfiles
