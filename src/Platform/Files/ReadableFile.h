#pragma once

#include <filesystem>
#include <sys/stat.h>

namespace platformfiles {

// A file opened to be read, with the status of the very file opened: whatever the name leads to a moment later
// (another user may exchange names in a folder they can write) plays no part. Opening never waits: a named pipe
// opens at once and shows as what it is. A link in the name's last place that another user placed in a folder
// others can write is not followed, as the kernel's protected_symlinks does in sticky folders: it may lead to a
// picture that only a private folder keeps from them, and a copy made beside the link would publish it. The
// user's own links, the folder owner's and links in folders no one else writes are followed.
class ReadableFile {
public:
    enum class Outcome { opened, failed, linkOfAnotherUser };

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
