#pragma once

#include "RoreDed/Utils/RoreDedExpected.h"

#include <cstddef>
#include <filesystem>
#include <system_error>

// Reads a file the client wrote itself, no larger than the client could have written it: a file planted in its
// place, however large it claims to be (a sparse file of many gigabytes costs nothing to make), is refused from
// its size before a byte is read, and costs neither time nor memory.
//
// Whether a link in the name's last place is followed: the system's own files are often links (os-release, a
// certificate bundle), the client's never are.
enum class FinalLink { refused, followed };

// The bytes of the regular file `name` in the open folder `folder` (AT_FDCWD: `name` is a path), at most
// `limit` of them, through a close-on-exec descriptor. Never blocks. Errors: std::errc::file_too_large for a file of
// more than `limit` bytes, is_a_directory and invalid_argument for a folder or another kind of entry, else the
// system's.
template<typename Bytes>
RoreDedExpected<Bytes, std::error_code> readBoundedFile(int folder, const std::filesystem::path& name, size_t limit,
                                                        FinalLink finalLink = FinalLink::refused);
