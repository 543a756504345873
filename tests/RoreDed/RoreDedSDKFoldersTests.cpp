// Where the client keeps its files, against another user of the machine: real folders, a second uid, real links.
#include "RoreDed/Lifecycle/RoreDedUserDefaults.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/LogCapture.h"
#include "Support/OtherUser.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class RoreDedSDKFoldersTests : public FacadeEnvironment {
protected:
    // Every file and folder below `folder`, as paths relative to it.
    static std::set<std::string> entriesBelow(const fs::path& folder)
    {
        std::set<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            entries.insert(entry.path().lexically_relative(folder).string());
        return entries;
    }
};

TEST_F(RoreDedSDKFoldersTests, AnApplicationFolderOfAnotherUsersIsNeitherReadNorWrittenAndTheClientSaysSoOnce)
{
    std::optional<uid_t> other = otherUser();
    if (!other)
        GTEST_SKIP() << "no second user to plant the folder as: this test needs the superuser";
    // Planted by the other user in the data home, open to everyone, with defaults of its own choosing.
    fs::create_directories(applicationRoot());
    writeFile(applicationRoot() / RoreDedUserDefaults::fileName, R"({"RDGBuildKeyV2":"planted"})");
    ASSERT_EQ(::chown(applicationRoot().c_str(), *other, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown((applicationRoot() / RoreDedUserDefaults::fileName).c_str(), *other, static_cast<gid_t>(-1)), 0);
    fs::permissions(applicationRoot(), fs::perms::all);

    LogCapture log;
    auto config = quietConfig();
    config->captureApplicationLifecycleEvents = true;
    config->debug = true;
    auto client = RoreDedSDK::with(config);
    ASSERT_TRUE(client->isEnabled());
    client->capture("Without storage");
    client->registerProperties({{"kept", "nowhere"}});
    client->flush();
    client->close();

    EXPECT_EQ(entriesBelow(applicationRoot()), std::set<std::string>{RoreDedUserDefaults::fileName});
    EXPECT_EQ(readFile(applicationRoot() / RoreDedUserDefaults::fileName), R"({"RDGBuildKeyV2":"planted"})");
    const std::string refusal
        = "[RoreDed] Refusing the folder " + applicationRoot().string() + ": it belongs to another user";
    EXPECT_EQ(log.count(refusal + "; the client runs without storage"), 1u);
    for (const std::string& line : log.lines()) {
        EXPECT_TRUE(line.find("Refusing") == std::string::npos || line.starts_with(refusal)) << line;
    }
}

TEST_F(RoreDedSDKFoldersTests, AProjectFolderSwappedForALinkWhileTheClientRunsIsNeverFollowed)
{
    auto client = RoreDedSDK::with(quietConfig());
    const fs::path project = applicationRoot() / "phc_test_token";
    client->capture("Before the swap");

    // What the owner of the folder above could do: move the project folder away and leave a link to a folder of
    // its own, laid out as the client's.
    const fs::path moved = applicationRoot() / "moved";
    const fs::path elsewhere = dataHome / "elsewhere";
    fs::create_directories(elsewhere / "roreded.queueFolder.uuid");
    fs::rename(project, moved);
    fs::create_directory_symlink(elsewhere, project);

    client->capture("After the swap");
    client->registerProperties({{"plan", "pro"}});
    client->close();

    EXPECT_EQ(entriesBelow(elsewhere), std::set<std::string>{"roreded.queueFolder.uuid"});
    size_t records = 0;
    for (const auto& entry : fs::directory_iterator(moved / "roreded.queueFolder.uuid"))
        records += entry.is_regular_file();
    EXPECT_EQ(records, 2u);
    EXPECT_TRUE(fs::exists(moved / "roreded.registerProperties"));
}

} // namespace
