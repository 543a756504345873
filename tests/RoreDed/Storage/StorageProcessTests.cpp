#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/StorageEnvironment.h"
#include "Support/SmallVolume.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class StorageAcrossProcesses : public StorageEnvironment {
protected:
    RoreDedConfig config{"phc_test"};
};

// Whether a process waits on a flock of that file, as the kernel lists it in /proc/locks ("->" marks waiters).
bool someoneWaitsOnLock(const fs::path& file)
{
    struct stat status{};
    if (::stat(file.c_str(), &status) != 0)
        return false;
    std::string inode = ":" + std::to_string(status.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos
            && line.find(inode) != std::string::npos)
            return true;
    return false;
}

TEST_F(StorageAcrossProcesses, ASectionWaitsWhileAnotherProcessHoldsTheFolderAndSharesItsEpoch)
{
    RoreDedStorage storage(config);
    fs::path lockFile = storage.appFolderUrl() / "roreded.surveyState.lock";
    fs::path childDone = dataHome / "child-left-section";
    int locked[2];
    int release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RoreDedStorage childStorage(config);
        childStorage.withSurveyState([&](const std::string& epoch) {
            (void)!::write(locked[1], epoch.data(), epoch.size());
            char go = 0;
            (void)!::read(release[0], &go, 1);
            std::ofstream(childDone) << "done";
        });
        ::_exit(0);
    }
    char buffer[64] = {};
    ssize_t length = ::read(locked[0], buffer, sizeof buffer);
    ASSERT_GT(length, 0);
    std::string childEpoch(buffer, static_cast<size_t>(length));

    bool childHadLeft = false;
    std::string parentEpoch;
    std::thread waiter([&] {
        storage.withSurveyState([&](const std::string& epoch) {
            childHadLeft = fs::exists(childDone);
            parentEpoch = epoch;
        });
    });
    // Let the child go only once the kernel shows this process waiting for the child's lock.
    for (int attempt = 0; attempt < 10000 && !someoneWaitsOnLock(lockFile); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(someoneWaitsOnLock(lockFile));
    (void)!::write(release[1], "x", 1);
    waiter.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(childHadLeft) << "the section began only after the other process left its own";
    EXPECT_EQ(parentEpoch, childEpoch);
    for (int descriptor : {locked[0], locked[1], release[0], release[1]})
        ::close(descriptor);
}

TEST_F(StorageAcrossProcesses, EverySameSizeRewriteOfTheSuperPropertiesByAnotherProcessIsSeen)
{
    RoreDedStorage storage(config);
    storage.setDictionary(StorageKey::registerProperties, {{"round", "00"}});
    ASSERT_EQ(storage.getDictionary(StorageKey::registerProperties), (RoreDedProperties{{"round", "00"}}));
    int written[2];
    int read[2];
    ASSERT_EQ(::pipe(written), 0);
    ASSERT_EQ(::pipe(read), 0);
    constexpr int rounds = 50;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RoreDedStorage childStorage(config);
        for (int round = 1; round <= rounds; ++round) {
            char value[3] = {char('0' + round / 10), char('0' + round % 10), 0};
            childStorage.setDictionary(StorageKey::registerProperties, {{"round", value}});
            char go = 0;
            if (::write(written[1], "w", 1) != 1 || ::read(read[0], &go, 1) != 1)
                ::_exit(1);
        }
        ::_exit(0);
    }
    int seen = 0;
    for (int round = 1; round <= rounds; ++round) {
        char done = 0;
        ASSERT_EQ(::read(written[0], &done, 1), 1) << "the writer ended early";
        std::string value = {char('0' + round / 10), char('0' + round % 10)};
        seen += storage.getDictionary(StorageKey::registerProperties) == RoreDedProperties{{"round", value}};
        ASSERT_EQ(::write(read[1], "r", 1), 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(seen, rounds) << "rewrites of the same size by the other process went unseen";
    for (int descriptor : {written[0], written[1], read[0], read[1]})
        ::close(descriptor);
}

TEST_F(StorageAcrossProcesses, AFullDiskOrReadOnlyFolderKeepsTheOldValueAndSaysWhy)
{
    for (bool readOnly : {false, true}) {
        std::optional<std::string> report = runWithSmallVolume(
            dataHome.path(), 64, readOnly,
            [&] {
                RoreDedStorage storage(config);
                storage.setString(StorageKey::distinctId, "old");
                if (!readOnly) {
                    // Fill what is left of the volume.
                    std::ofstream filler(dataHome / "filler", std::ios::binary);
                    std::string block(4096, 'x');
                    while (filler.write(block.data(), block.size()))
                        ;
                }
            },
            [&] {
                LogCapture log;
                RoreDedStorage storage(config);
                storage.setString(StorageKey::distinctId, std::string(16384, 'n'));
                int temporaryFiles = 0;
                for (const auto& entry : fs::directory_iterator(storage.appFolderUrl()))
                    temporaryFiles += entry.path().filename().string().front() == '.';
                std::string report = storage.getString(StorageKey::distinctId).value_or("<none>") + "\n";
                report += "temporary files: " + std::to_string(temporaryFiles) + "\n";
                for (const std::string& line : log.lines())
                    report += line + "\n";
                return report;
            });
        if (!report)
            GTEST_SKIP() << "this machine does not permit a private mount namespace with a tmpfs";
        EXPECT_EQ(report->substr(0, 4), "old\n") << *report;
        std::string expected = readOnly ? "Failed to write data for key 'distinctId' error: Read-only file system"
                                        : "Failed to write data for key 'distinctId' error: No space left on device";
        EXPECT_NE(report->find("[RoreDed] " + expected), std::string::npos) << *report;
        EXPECT_NE(report->find("temporary files: 0\n"), std::string::npos) << *report;
    }
}

TEST_F(StorageAcrossProcesses, AResetThatCanNeitherReplaceNorRevokeTheEpochStopsSharingIt)
{
    std::optional<std::string> report = runWithSmallVolume(
        dataHome.path(), 64, /*readOnly=*/true,
        [&] {
            RoreDedStorage storage(config);
            storage.withSurveyState([](const std::string&) {});
        },
        [&] {
            LogCapture log;
            RoreDedStorage storage(config);
            std::string stored = storage.getString(StorageKey::surveyResetEpoch).value_or("");
            std::string before = storage.withSurveyState([](const std::string& epoch) { return epoch; });
            storage.reset(false);
            std::string first = storage.withSurveyState([](const std::string& epoch) { return epoch; });
            std::string second = storage.withSurveyState([](const std::string& epoch) { return epoch; });
            std::string report = before == stored ? "shared before" : "unshared before";
            report += first != stored && second != stored && first != second ? ", unshared after" : ", shared after";
            if (log.contains("[RoreDed] Unable to revoke survey reset epoch; shared reset could not be persisted: "
                             "Read-only file system"))
                report += ", diagnosed";
            return report;
        });
    if (!report)
        GTEST_SKIP() << "this machine does not permit a private mount namespace with a tmpfs";
    EXPECT_EQ(*report, "shared before, unshared after, diagnosed");
}

} // namespace
