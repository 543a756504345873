// The desktop entry that "Open With" uses, installed for a program whose path holds characters that the entry's
// Exec key must quote or escape, and started the way a desktop starts it (GLib's launcher).

#include "Support/ChildProgram.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const std::string installer = VEMBLARK_SOURCE_DIR "/scripts/install-desktop-entry.sh";

std::string contents(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Waits for a file that another process writes, for as long as a slow machine may need.
std::string awaitFile(const std::filesystem::path& file)
{
    for (int attempt = 0; attempt < 1000 && !std::filesystem::exists(file); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The writer may still be writing; its last line ends with a newline.
    std::string text;
    for (int attempt = 0; attempt < 1000 && (text = contents(file)).find(".png\n") == std::string::npos; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return text;
}

class DesktopEntryTest : public ::testing::Test {
protected:
    // A stand-in for the program in a folder of this name: it writes its own path and its arguments to `m_record`.
    std::filesystem::path makeProgram(const std::string& folderName)
    {
        const std::filesystem::path folder = m_root / folderName;
        std::filesystem::create_directories(folder);
        const std::filesystem::path program = folder / "vemblark";
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << m_record.string() << "'\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        return program;
    }

    // A desktop of the test's own: the user's data and settings, and the system's applications.
    std::vector<std::string> desktop() const
    {
        return {"XDG_DATA_HOME=" + m_data.path().string(), "XDG_CONFIG_HOME=" + m_config.path().string(),
                "XDG_DATA_DIRS=" + m_system.path().string()};
    }

    int install(const std::filesystem::path& program) { return runProgram({installer, program.string()}, desktop()); }

    // An application of the system's that opens these types, registered as a package registers it.
    void systemApplication(const std::string& name, const std::string& types)
    {
        const std::filesystem::path folder = m_system / "applications";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / name) << "[Desktop Entry]\nType=Application\nName=" << name
                                     << "\nExec=true %U\nMimeType=" << types << "\n";
        ASSERT_EQ(runProgram({"update-desktop-database", folder.string()}), 0);
    }

    // What the desktop answers about a type: its default application and those that offer to open it.
    std::string applicationsFor(const std::string& type)
    {
        const std::filesystem::path answer = m_root / "answer";
        std::vector<std::string> environment = desktop();
        environment.push_back("LC_ALL=C");
        EXPECT_EQ(runProgram({"sh", "-c", "gio mime \"$0\" > \"$1\"", type, answer.string()}, environment), 0);
        return contents(answer);
    }

    std::filesystem::path entry() const { return m_data / "applications" / "vemblark.desktop"; }

    TemporaryDirectory m_root;
    TemporaryDirectory m_data;
    TemporaryDirectory m_config;
    TemporaryDirectory m_system;
    std::filesystem::path m_record = m_root / "launched";
};

TEST_F(DesktopEntryTest, TheEntryStartsTheProgramAtItsExactPath)
{
    for (const std::string folder : {"My Apps", "a&b", "#1 photos", "say \"cheese\"", "$HOME", "`id`", "back\\slash",
                                     "semi;colon", "it's", "~user"}) {
        SCOPED_TRACE(folder);
        std::filesystem::remove(m_record);
        const std::filesystem::path program = makeProgram(folder);
        ASSERT_EQ(install(program), 0);
        ASSERT_EQ(runProgram({"gio", "launch", entry().string(), "/tmp/photo.png"}), 0);
        EXPECT_EQ(awaitFile(m_record), program.string() + "\n/tmp/photo.png\n");
    }
}

// GLib's launcher looks the program up before it reads "%%" as "%", so it cannot start this one; the entry says
// what the desktop entry rules ask for, and validates.
TEST_F(DesktopEntryTest, APercentSignIsWrittenTwice)
{
    const std::filesystem::path program = makeProgram("100% done");
    ASSERT_EQ(install(program), 0);
    EXPECT_NE(contents(entry()).find("\nExec=\"" + (m_root / "100%% done" / "vemblark").string() + "\" %F\n"),
              std::string::npos)
        << contents(entry());
}

TEST_F(DesktopEntryTest, AnEntryThatCannotBeValidIsRefusedAndTheInstalledOneKept)
{
    ASSERT_EQ(install(makeProgram("good")), 0);
    const std::string installed = contents(entry());
    for (const std::string folder : {"not utf-8 \xff", "line\nbreak", "tab\there"}) {
        SCOPED_TRACE(folder);
        EXPECT_NE(install(makeProgram(folder)), 0);
        EXPECT_EQ(contents(entry()), installed);
    }
    // Nothing of the refused attempts is left beside the entry.
    std::vector<std::string> left;
    for (const auto& item : std::filesystem::directory_iterator(m_data / "applications"))
        left.push_back(item.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"mimeinfo.cache", "vemblark.desktop"}));
}

// File managers offer the application for folders, which it takes as the images inside them, as they do for
// pictures; folders still open in the file manager that opened them before.
TEST_F(DesktopEntryTest, FileManagersOfferItForFoldersAndKeepOpeningThemThemselves)
{
    systemApplication("files.desktop", "inode/directory;");
    ASSERT_EQ(install(makeProgram("bin")), 0);
    const struct {
        std::string type;
        std::string opensIn;
    } types[] = {{"inode/directory", "files.desktop"}, {"image/png", "vemblark.desktop"}};
    for (const auto& [type, opensIn] : types) {
        SCOPED_TRACE(type);
        const std::string answer = applicationsFor(type);
        const std::size_t registered = answer.find("Registered applications:\n");
        ASSERT_NE(registered, std::string::npos) << answer;
        EXPECT_NE(answer.find("\tvemblark.desktop\n", registered), std::string::npos) << answer;
        EXPECT_NE(answer.find(": " + opensIn + "\n"), std::string::npos) << answer;
    }
}

} // namespace
