#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <sys/types.h>

// Tells whether a stored file changed since it was read, without reading it again.
//
// The client's writers replace a file by renaming a new one over it, so every version is a new inode. A version
// holds the file it was taken from open, which keeps that inode's number from being given to any other file
// meanwhile: a file at the path with the same device and inode is the version taken, however quickly it was
// rewritten and however alike the sizes. Size and modification and change times (with nanoseconds) are compared
// as well, for writers elsewhere that rewrite a file in place.
class StoredFileVersion {
public:
    // The version of a path without a file.
    StoredFileVersion() = default;
    ~StoredFileVersion();
    StoredFileVersion(StoredFileVersion&& other) noexcept;
    StoredFileVersion& operator=(StoredFileVersion&& other) noexcept;
    StoredFileVersion(const StoredFileVersion&) = delete;
    StoredFileVersion& operator=(const StoredFileVersion&) = delete;

    // The version now at the name in the folder (a descriptor), held open (never through a link); nothing when it
    // cannot be told: a file that cannot be examined or opened.
    static std::optional<StoredFileVersion> take(int folder, const std::filesystem::path& name);
    // Whether the name still holds this version (for the version of no file: still has none). One stat, no read.
    bool isCurrent(int folder, const std::filesystem::path& name) const;

private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Stamp& other) const;
    };
    static Stamp stampOf(const struct stat& status);

    // None: the path had no file.
    std::optional<Stamp> m_stamp;
    int m_descriptor = -1;
};
