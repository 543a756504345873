#pragma once

#include <filesystem>

namespace platformfiles {

// A folder held open (O_PATH): what is read or made in it goes through its descriptor (openat and the like), so
// renaming the folders on its way, or pointing a link on its way elsewhere, cannot send it to another folder.
class OpenFolder {
public:
    // Takes over `descriptor`, which it closes when it goes.
    OpenFolder(int descriptor, std::filesystem::path path);
    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder();

    int descriptor() const { return m_descriptor; }
    // The path it was reached by, for naming what lies in it to people.
    const std::filesystem::path& path() const { return m_path; }

private:
    int m_descriptor;
    std::filesystem::path m_path;
};

} // namespace platformfiles
