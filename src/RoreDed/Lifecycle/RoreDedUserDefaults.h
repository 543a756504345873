#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platformfiles {
class PrivateFolder;
}

// The application's own small preferences that outlive the client's project folders, such as the version and
// build seen at the last launch: one JSON object in the application's data folder. Reads and writes never
// throw; a write that fails leaves the old file. Callers serialise access. The folder is made or taken as the
// storage's are (the user's alone, never a link) and held open; when it is refused nothing is read or written.
class RoreDedUserDefaults {
public:
    // The application's file; `folder` replaces its folder for tests (its parent is then taken as it is).
    explicit RoreDedUserDefaults(std::optional<std::filesystem::path> folder = std::nullopt);
    ~RoreDedUserDefaults();

    std::optional<std::string> string(const std::string& key) const;
    // Stores every given entry in one write.
    void setStrings(const std::map<std::string, std::string>& entries);

    const std::filesystem::path& file() const { return m_file; }

    static constexpr const char* fileName = "roreded.userDefaults";

private:
    std::filesystem::path m_file;
    // Null when the folder was refused.
    std::shared_ptr<const platformfiles::PrivateFolder> m_folder;
};
