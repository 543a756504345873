#pragma once

#include <filesystem>
#include <sys/stat.h>

namespace platformfiles {

// A file opened to be read, with the status of the very file opened: whatever the name leads to a moment later
// (another user may exchange names in a folder they can write) plays no part. Opening never waits: a named pipe
// opens at once and shows as what it is. A link in the name's last place is followed only where a copy made beside
// it can publish nothing: another user's link may lead to a picture that only a private folder keeps from them, and
// its copy would land where they, or the folder's owner, may read it. So the user's own links and the superuser's
// (who may read everything already) are followed anywhere, another user's only in a folder that is the user's and
// that no one else may write.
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

    Outcome outcome() const { return m_outcome; }
    // Only while opened: the descriptor (closed with this object) and its status.
    int descriptor() const { return m_descriptor; }
    const struct stat& status() const { return m_status; }
    // Only when failed: the system's error.
    int openError() const { return m_openError; }

private:
    explicit ReadableFile(Outcome outcome, int descriptor = -1, int openError = 0);

    Outcome m_outcome;
    int m_descriptor;
    int m_openError;
    struct stat m_status {};
};

} // namespace platformfiles
