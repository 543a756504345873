/*
 * Lays out files in older places, constructs a RoreDedStorage and checks which values it ends up
 * with and which files are gone. The constructor does the moving, so the files and the
 * configuration have to be in place before it runs. Root-level cases work on the application
 * folder; app-group cases use a container in which SetUp fills both a legacy and a shared folder.
 */
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/StorageEnvironment.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class StorageMigration : public StorageEnvironment {
protected:
    RoreDedConfig config{"phc_test"};
};

TEST_F(StorageMigration, RootFilesMoveIntoTheProjectFolderWhichWinsConflicts)
{
    writeFile(applicationRoot() / "roreded.distinctId", R"({"roreded.distinctId":"legacy"})");
    writeFile(applicationRoot() / "roreded.anonymousId", R"({"roreded.anonymousId":"legacy-anon"})");
    writeFile(applicationRoot() / "roreded.queueFolder.uuid" / "event-1", "{}");
    // The anonymous ID lies in both places and so shows which side wins: "current" stays, while
    // "legacy-anon" is dropped along with its root file.
    writeFile(applicationRoot() / "phc_test" / "roreded.anonymousId", R"({"roreded.anonymousId":"current"})");
    writeFile(applicationRoot() / "unrelated.txt", "stays");

    RoreDedStorage storage(config);
    EXPECT_EQ(storage.getString(StorageKey::distinctId), "legacy");
    EXPECT_EQ(storage.getString(StorageKey::anonymousId), "current");
    EXPECT_EQ(readFile(storage.url(StorageKey::queue) / "event-1"), "{}");
    for (const char* name : {"roreded.distinctId", "roreded.anonymousId", "roreded.queueFolder.uuid"})
        EXPECT_FALSE(fs::exists(applicationRoot() / name)) << name;
    EXPECT_TRUE(fs::exists(applicationRoot() / "unrelated.txt"));
}

TEST_F(StorageMigration, ATokenNamedLikeAStorageFileIsNotMigratedIntoItself)
{
    // The token names the project folder, so the application root now holds a folder called like a
    // storage file. The second storage meets that folder with data already in it and must not take
    // it for a root file to move.
    RoreDedConfig oddConfig("roreded.groups");
    RoreDedStorage first(oddConfig);
    first.setString(StorageKey::requestId, "kept");
    RoreDedStorage second(oddConfig);
    EXPECT_EQ(second.getString(StorageKey::requestId), "kept");
}

class SharedContainerMerge : public StorageMigration {
protected:
    void SetUp() override
    {
        StorageMigration::SetUp();
        config.appGroupIdentifier = "group.example";
        support = dataHome / "app-groups" / "group.example" / "Library" / "Application Support";
        legacy = support / "org.example.app";
        writeFile(legacy / "phc_test" / "roreded.distinctId", R"({"roreded.distinctId":"legacy"})");
        writeFile(legacy / "phc_test" / "roreded.registerProperties", R"({"plan":"pro"})");
        writeFile(legacy / "phc_test" / "roreded.remoteConfig", R"({"legacy":true})");
        writeFile(legacy / "phc_test" / "roreded.deviceId", R"({"roreded.deviceId":"legacy-device"})");
        // The device ID alone exists on both sides, which makes it the conflict case. The other
        // three legacy files have no rival and show what is moved or dropped.
        writeFile(support / "group.example" / "phc_test" / "roreded.deviceId", R"({"roreded.deviceId":"shared"})");
    }
    void declareExtension()
    {
        // Starting from the current info changes just the flag and keeps the identifier. This has
        // to run before the storage is constructed, as the merge happens there.
        RoreDedApplicationInfo info = RoreDedApplicationInfo::current();
        info.isAppGroupExtension = true;
        RoreDedApplicationInfo::setCurrent(info);
    }

    fs::path support;
    fs::path legacy;
};

TEST_F(SharedContainerMerge, TheMainApplicationMovesEveryFileAndTheSharedFolderWins)
{
    LogCapture log;
    RoreDedStorage storage(config);
    EXPECT_EQ(storage.appFolderUrl(), support / "group.example" / "phc_test");
    EXPECT_EQ(storage.getString(StorageKey::distinctId), "legacy");
    EXPECT_EQ(storage.getDictionary(StorageKey::registerProperties), (RoreDedProperties{{"plan", "pro"}}));
    EXPECT_EQ(storage.getString(StorageKey::deviceId), "shared");
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(log.contains("[RoreDed] Legacy folder found at " + legacy.string()
                             + ", merging from main app... (migrating all keys)"));
    EXPECT_TRUE(log.contains("[RoreDed] Successfully migrated and removed legacy folder at " + legacy.string()));
}

TEST_F(SharedContainerMerge, AnExtensionDeletesItsIdentityFilesInsteadOfSharingThem)
{
    declareExtension();
    LogCapture log;
    RoreDedStorage storage(config);
    EXPECT_FALSE(storage.getString(StorageKey::distinctId));
    EXPECT_FALSE(storage.getDictionary(StorageKey::registerProperties));
    // The remote configuration is not an identity key, so it moves even when an extension does the
    // merge.
    EXPECT_EQ(storage.getDictionary(StorageKey::remoteConfig), (RoreDedProperties{{"legacy", true}}));
    EXPECT_EQ(storage.getString(StorageKey::deviceId), "shared");
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(log.contains("[RoreDed] Legacy folder found at " + legacy.string()
                             + ", merging from extension... (skipping 8 identity keys)"));
}

TEST_F(SharedContainerMerge, AGroupNamedLikeTheApplicationKeepsItsFiles)
{
    // Legacy and shared folder are now the same path, support / "org.example.app", so merging and
    // then removing the legacy one would delete the group's own files.
    config.appGroupIdentifier = "org.example.app";
    support = dataHome / "app-groups" / "org.example.app" / "Library" / "Application Support";
    writeFile(support / "org.example.app" / "phc_test" / "roreded.distinctId", R"({"roreded.distinctId":"own"})");
    RoreDedStorage storage(config);
    EXPECT_EQ(storage.getString(StorageKey::distinctId), "own");
}

} // namespace
