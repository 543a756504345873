#pragma once

#include "Platform/Files/FileError.h"

#include <optional>

namespace platformfiles {

class ReadableFile;

// Why `file` was not opened, when the reason is a permission: of the file, or of a folder on its way (the
// `fileReadNoPermission` error, naming the file), or another user's link on its way that is not followed (see
// ReadableFile): placed in a folder others can write (`fileReadLinkOfAnotherUser`) or lying in a folder another user
// owns, where its copy would land (`fileReadLinkInAnotherUsersFolder`), each naming the link. Nothing when the file
// opened, or failed to for another reason (missing, a device that does not answer), which the reader reports in its
// own words.
std::optional<Error> readPermissionError(const ReadableFile& file);

} // namespace platformfiles
