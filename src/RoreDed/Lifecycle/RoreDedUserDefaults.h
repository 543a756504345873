#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

// The application's own small preferences that outlive the client's project folders, such as the version and
// build seen at the last launch: one JSON object in the application's data folder. Reads and writes never
// throw; a write that fails leaves the old file. Callers serialise access.
class RoreDedUserDefaults {
public:
    // The application's file; `folder` replaces its folder for tests.
    explicit RoreDedUserDefaults(std::optional<std::filesystem::path> folder = std::nullopt);

    std::optional<std::string> string(const std::string& key) const;
    // Stores every given entry in one write.
    void setStrings(const std::map<std::string, std::string>& entries);

    const std::filesystem::path& file() const { return m_file; }

    static constexpr const char* fileName = "roreded.userDefaults";

private:
    std::filesystem::path m_file;
};
