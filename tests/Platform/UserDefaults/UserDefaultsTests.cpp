/*
 * Exercises a store that keeps each value in a file of its own, named after its key, inside one
 * folder. Tests of stored values point an instance at a temporary folder and check what it reads
 * back; some also list the folder, to catch stray or missing files. A write or removal answers
 * std::nullopt on success and an error otherwise, so a comparison with std::nullopt is a check for
 * success. The last test covers how the standard folder follows from the environment.
 */
#include "Platform/UserDefaults/UserDefaults.h"

#include "Support/EnvironmentOverride.h"
#include "Support/TemporaryDirectory.h"

#include <QDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace {

QString qPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Lists one level only, folders included. The set makes the comparison independent of the
// unspecified order in which the iterator visits entries.
std::set<std::string> entries(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace

TEST(UserDefaults, KeysHaveDistinctStoredNames)
{
    // These names are spelled out because they are file names on disk: under a changed name, a
    // value saved earlier would no longer be found.
    EXPECT_EQ(storedName(DefaultsKey::savedPresets), "Vemblark_SavedPresets_v1");
    EXPECT_EQ(storedName(DefaultsKey::mainWindowFrame), "VemblarkMainWindow");
    const DefaultsKey keys[] = {DefaultsKey::savedPresets, DefaultsKey::unreadableSavedPresets,
                                DefaultsKey::mainWindowFrame, DefaultsKey::lifecycleVersion, DefaultsKey::lifecycleBuild};
    std::set<std::string_view> names;
    for (DefaultsKey key : keys) {
        EXPECT_FALSE(storedName(key).empty());
        // A slash would turn the name into a path through a subfolder.
        EXPECT_EQ(storedName(key).find('/'), std::string_view::npos);
        names.insert(storedName(key));
    }
    // The set drops repeats, so two of the five keys sharing a name would leave 4. A new key has
    // to be added to the array by hand to be covered.
    EXPECT_EQ(names.size(), std::size(keys));
}

TEST(UserDefaults, StoresBytesExactlyAndReadsThemBackInANewInstance)
{
    TemporaryDirectory folder;
    const QString location = qPath(folder / "nested" / "Vemblark");
    // The length is explicit because the data begins with a zero byte, where a C string would end.
    // Twelve takes the 11 written bytes and the literal's terminating zero.
    const QByteArray bytes("\0\x01\xff binary\n", 12);
    {
        UserDefaults defaults(location);
        EXPECT_FALSE(defaults.contains(DefaultsKey::mainWindowFrame));
        EXPECT_EQ(defaults.data(DefaultsKey::mainWindowFrame), std::nullopt);
        ASSERT_EQ(defaults.setData(DefaultsKey::mainWindowFrame, bytes), std::nullopt);
    }
    UserDefaults reopened(location);
    EXPECT_TRUE(reopened.contains(DefaultsKey::mainWindowFrame));
    EXPECT_EQ(reopened.data(DefaultsKey::mainWindowFrame), bytes);
    EXPECT_EQ(reopened.data(DefaultsKey::savedPresets), std::nullopt);
}

TEST(UserDefaults, ReplacingAValueLeavesNoTemporaryFileBehind)
{
    TemporaryDirectory folder;
    UserDefaults defaults(qPath(folder.path()));
    ASSERT_EQ(defaults.setData(DefaultsKey::lifecycleVersion, "1.0"), std::nullopt);
    ASSERT_EQ(defaults.setData(DefaultsKey::lifecycleVersion, "1.1"), std::nullopt);
    ASSERT_EQ(defaults.setData(DefaultsKey::lifecycleVersion, ""), std::nullopt);
    // An empty value still counts as stored: it reads back as empty bytes, not as std::nullopt.
    EXPECT_EQ(defaults.data(DefaultsKey::lifecycleVersion), QByteArray(""));
    EXPECT_EQ(entries(folder.path()), std::set<std::string>{"RDGVersionKey"});
}

TEST(UserDefaults, AFailedWriteIsReportedAndKeepsTheOldValue)
{
    TemporaryDirectory folder;
    UserDefaults defaults(qPath(folder.path()));
    ASSERT_EQ(defaults.setData(DefaultsKey::savedPresets, "old"), std::nullopt);
    // A folder where the value's file should be cannot be replaced by a file.
    std::filesystem::create_directory(folder / "VemblarkMainWindow");
    const std::optional<platformfiles::Error> error = defaults.setData(DefaultsKey::mainWindowFrame, "frame");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, platformfiles::fileErrorDomain);
    EXPECT_NE(error->localizedDescription.find("VemblarkMainWindow"), std::string::npos) << error->localizedDescription;
    EXPECT_TRUE(std::filesystem::is_directory(folder / "VemblarkMainWindow"));
    EXPECT_EQ(defaults.data(DefaultsKey::savedPresets), QByteArray("old"));
    EXPECT_EQ(entries(folder.path()), (std::set<std::string>{"Vemblark_SavedPresets_v1", "VemblarkMainWindow"}));
}

TEST(UserDefaults, AFolderThatCannotBeCreatedIsReported)
{
    TemporaryDirectory folder;
    // The stream is a temporary, so the file is closed by the end of this statement. A regular
    // file as the parent makes creating the folder below it fail.
    std::ofstream(folder / "plain-file") << "x";
    UserDefaults defaults(qPath(folder / "plain-file" / "Vemblark"));
    EXPECT_TRUE(defaults.setData(DefaultsKey::savedPresets, "[]"));
    EXPECT_EQ(defaults.data(DefaultsKey::savedPresets), std::nullopt);
}

TEST(UserDefaults, RemovingAValueForgetsIt)
{
    TemporaryDirectory folder;
    UserDefaults defaults(qPath(folder.path()));
    // Removing a value that was never stored counts as success.
    EXPECT_EQ(defaults.removeValue(DefaultsKey::lifecycleBuild), std::nullopt);
    ASSERT_EQ(defaults.setData(DefaultsKey::lifecycleBuild, "42"), std::nullopt);
    EXPECT_EQ(defaults.removeValue(DefaultsKey::lifecycleBuild), std::nullopt);
    EXPECT_FALSE(defaults.contains(DefaultsKey::lifecycleBuild));
}

TEST(UserDefaults, StandardFolderFollowsTheConfigurationDirectory)
{
    {
        EnvironmentOverride config("XDG_CONFIG_HOME", "/srv/someone/cfg");
        EXPECT_EQ(UserDefaults::standardFolder(), "/srv/someone/cfg/Vemblark");
    }
    EnvironmentOverride home("HOME", "/home/tester");
    // Each of these falls back to .config under HOME. The cast gives the list a single element
    // type, which the loop needs to deduce it.
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        EnvironmentOverride config("XDG_CONFIG_HOME", unusable);
        EXPECT_EQ(UserDefaults::standardFolder(), "/home/tester/.config/Vemblark");
    }
}
