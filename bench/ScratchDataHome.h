#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// The analytics client's storage lives in a fresh folder for the length of the run.
class ScratchDataHome {
public:
    ScratchDataHome()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "roreded-bench-XXXXXX").string();
        m_path = mkdtemp(pattern.data());
        setenv("XDG_DATA_HOME", m_path.c_str(), 1);
    }
    ~ScratchDataHome() { std::filesystem::remove_all(m_path); }
    ScratchDataHome(const ScratchDataHome&) = delete;
    ScratchDataHome& operator=(const ScratchDataHome&) = delete;

private:
    std::filesystem::path m_path;
};
