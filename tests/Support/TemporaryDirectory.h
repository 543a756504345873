#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>

#include <sys/types.h>

// A fresh directory under the system's temporary folder, removed with everything in it when the object goes, by
// the process that made it: a child forked without exec that exits leaves it to its parent.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return m_path / child; }

private:
    std::filesystem::path m_path;
    pid_t m_maker;
};

// How many entries `folder` holds.
inline std::size_t filesIn(const std::filesystem::path& folder)
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

// Where tests leave files for a person to look at (screenshots, rendered outputs); created on first use.
std::filesystem::path testArtifactsDirectory();
