#pragma once

#include "Platform/Files/OpenFolder.h"

#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace platformfiles {

// A file opened to be read, with the status of the very file opened: whatever the name leads to a moment later
// (another user may exchange names in a folder they can write) plays no part. Opening never waits: a named pipe
// opens at once and shows as what it is. Every link on the way, to the folders and in the name's last place, is
// followed only as LinkRule says: the user's own links and the superuser's anywhere, another user's only in a
// folder that is the user's and that no one else may write.
class ReadableFile {
public:
    enum class Outcome {
        opened,
        failed,
        // Another user's link, placed by someone other than its folder's owner in a folder others can write: refused
        // as the kernel's protected_symlinks refuses in sticky folders.
        linkOfAnotherUser,
        // Another user's link in a folder another user owns (the link's owner, often), where its copy would land.
        linkInAnotherUsersFolder,
    };

    static ReadableFile open(const std::filesystem::path& path);

    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&&) = delete;
    ~ReadableFile();

    const std::filesystem::path& path() const { return m_path; }
    Outcome outcome() const { return m_outcome; }
    // Only while opened: the descriptor (closed with this object) and its status.
    int descriptor() const { return m_descriptor; }
    const struct stat& status() const { return m_status; }
    // Only when failed: the system's error.
    int openError() const { return m_openError; }
    // Only when a link was refused: that link, as it was met on the way.
    const std::filesystem::path& refusedLink() const { return m_refusedLink; }
    // The folder that holds the name asked for (a link's, not its target's), held open since it was checked: where
    // a copy belongs. Null when the way to it failed or was refused.
    const OpenFolder* folder() const { return m_folder ? &*m_folder : nullptr; }

private:
    ReadableFile(std::filesystem::path path, Outcome outcome, int descriptor = -1, int openError = 0);

    std::filesystem::path m_path;
    Outcome m_outcome;
    int m_descriptor;
    int m_openError;
    struct stat m_status {};
    std::filesystem::path m_refusedLink;
    std::optional<OpenFolder> m_folder;
};

} // namespace platformfiles
