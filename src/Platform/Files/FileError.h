#pragma once

#include <cstdint>
#include <string>

namespace platformfiles {

// An error as a value: a domain, a code and a text for people. Errors of file operations use `fileErrorDomain`
// with the codes below, so readable messages can be chosen by code.
struct Error {
    std::string domain;
    int64_t code = 0;
    std::string localizedDescription;

    bool operator==(const Error&) const = default;
};

inline constexpr const char* fileErrorDomain = "FileErrorDomain";

// Codes of `fileErrorDomain`.
enum FileErrorCode : int64_t {
    fileNoSuchFile = 4,
    fileReadUnknown = 256,
    fileReadNoPermission = 257,
    fileReadCorruptFile = 259,
    // A link that another user placed in a folder others can write, which is not followed.
    fileReadLinkOfAnotherUser = 270,
    // A link of another user in a folder another user owns, where its copy would land, which is not followed.
    fileReadLinkInAnotherUsersFolder = 271,
    fileWriteUnknown = 512,
    fileWriteNoPermission = 513,
    fileWriteOutOfSpace = 640,
    // The file would pass the size limit set for the process (RLIMIT_FSIZE, `ulimit -f`).
    fileWriteTooLarge = 641,
    fileWriteVolumeReadOnly = 642,
    fileWriteFileExists = 516,
};

} // namespace platformfiles
