/*
 * Points XDG_DATA_HOME and the current application info at test values before each test and puts
 * both back after it. Both are shared by the whole process, so a derived fixture that overrides
 * SetUp must call this one before it makes any storage.
 */
#pragma once

#include "RoreDed/Utils/RoreDedApplicationInfo.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

// A fixture whose user data home is a fresh temporary folder and whose host application is "org.example.app",
// so every storage it makes lives under `dataHome`. The previous environment comes back afterwards.
class StorageEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Copied at once, since the setenv below may invalidate the pointer. An unset variable
        // stays nullopt, so TearDown removes it instead of leaving it empty.
        if (const char* previous = std::getenv("XDG_DATA_HOME"))
            m_previousDataHome = previous;
        setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
        m_previousInfo = RoreDedApplicationInfo::current();
        RoreDedApplicationInfo info;
        info.identifier = "org.example.app";
        RoreDedApplicationInfo::setCurrent(info);
    }
    void TearDown() override
    {
        if (m_previousDataHome)
            setenv("XDG_DATA_HOME", m_previousDataHome->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        RoreDedApplicationInfo::setCurrent(m_previousInfo);
    }

    static std::string readFile(const std::filesystem::path& file)
    {
        std::ifstream stream(file, std::ios::binary);
        // A file that cannot be opened reads as an empty string.
        return std::string(std::istreambuf_iterator<char>(stream), {});
    }
    static void writeFile(const std::filesystem::path& file, const std::string& contents)
    {
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of this statement, so the contents can be read
        // back at once.
        std::ofstream(file, std::ios::binary) << contents;
    }

    TemporaryDirectory dataHome;
    std::filesystem::path applicationRoot() const { return dataHome / "org.example.app"; }

private:
    std::optional<std::string> m_previousDataHome;
    RoreDedApplicationInfo m_previousInfo;
};
