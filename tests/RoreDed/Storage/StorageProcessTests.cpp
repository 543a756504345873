/*
 * Exercises one storage folder from several processes, using forked children, signals and small
 * mounted volumes. Pipes put parent and child in a fixed order, and /proc/locks tells when a
 * thread really is blocked on the folder's lock, so the lock tests do not rely on guessed delays.
 * Other tests freeze a writer with SIGSTOP halfway through a write to see what happens to its
 * temporary files. Forked children leave through _exit, which keeps them from running the rest of
 * the test program.
 */
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/StorageEnvironment.h"
#include "Support/ChildProgram.h"
#include "Support/SmallVolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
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
    // The lock list names files by inode, not by path. Until the lock file exists, stat fails and
    // the answer is false, so callers can simply keep polling.
    struct stat status{};
    if (::stat(file.c_str(), &status) != 0)
        return false;
    // The colon before and the space after delimit the number: for inode 12 the text ":12 "
    // matches neither ":112 " nor ":123 ".
    std::string inode = ":" + std::to_string(status.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos
            && line.find(inode) != std::string::npos)
            return true;
    return false;
}

// Super properties of about 4 MB, whose write takes a while.
RoreDedProperties largeSuperProperties(int64_t round)
{
    return {{"round", round}, {"padding", std::string(4'000'000, 'p')}};
}

// A child process that rewrites the super properties again and again until the file `stop` appears. It exits with 1
// when one of its writes did not land.
pid_t startSuperPropertiesWriter(const RoreDedConfig& config, const fs::path& stop)
{
    // The parent returns here with the child's pid, or with -1 when fork failed, which callers
    // check. The child does not return from this function.
    pid_t child = ::fork();
    if (child != 0)
        return child;
    RoreDedStorage storage(config);
    // The stop file is looked for between rounds, so a write that has begun is finished and
    // checked before the child exits with 0. Rounds start at 1, which sets them apart from a value
    // stored beforehand with round 0.
    for (int64_t round = 1; !fs::exists(stop); ++round) {
        storage.setDictionary(StorageKey::registerProperties, largeSuperProperties(round));
        std::optional<RoreDedProperties> stored = storage.getDictionary(StorageKey::registerProperties);
        if (!stored || (*stored)["round"] != RoreDedValue(round))
            ::_exit(1);
    }
    ::_exit(0);
}

// The temporary files of super-property writes under way, or left by writes that never ended.
std::vector<std::string> superPropertiesTemporaryFiles(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // The leading dot keeps out the real file, roreded.registerProperties, and the trailing
        // dot keeps out keys whose names merely begin the same way.
        if (name.starts_with(".roreded.registerProperties."))
            names.push_back(name);
    }
    // Directory order is unspecified; sorting lets callers compare two listings with a plain
    // equality.
    std::sort(names.begin(), names.end());
    return names;
}

// Stops the writer at random moments until it is caught in the middle of a write: the temporary files then in the
// folder, with the writer stopped; nothing, with the writer running, when it was never caught.
std::vector<std::string> stopInTheMiddleOfAWrite(pid_t writer, const fs::path& folder)
{
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 300; ++attempt) {
        // Sleeps from 0 to 39,999 microseconds, about 20 ms on average, so that the stops fall at
        // different points of the write cycle. All 300 attempts together sleep for about 6
        // seconds.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
        ::kill(writer, SIGSTOP);
        ::waitpid(writer, nullptr, WUNTRACED);
        // waitpid with WUNTRACED has returned by now, so the writer is at a standstill while the
        // folder is listed. Returning here skips SIGCONT: the caller owns a stopped process and
        // has to continue or kill it.
        if (std::vector<std::string> underWay = superPropertiesTemporaryFiles(folder); !underWay.empty())
            return underWay;
        ::kill(writer, SIGCONT);
    }
    return {};
}

TEST_F(StorageAcrossProcesses, AForkDoesNotWaitForASectionThatWaitsForAnotherProcess)
{
    // Another process holds the folder; a thread of this one waits for it to begin a section. A fork meanwhile
    // must find the client at rest: waiting for another process is no work a child could be cloned in the middle
    // of, and a fork that waited for it would wait as long as that process pleased.
    RoreDedStorage storage(config);
    fs::path lockFile = storage.appFolderUrl() / "roreded.surveyState.lock";
    // The holder sends a byte through `locked` once it is inside its section, and stays there
    // until a byte arrives through `release`.
    int locked[2];
    int release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        RoreDedStorage holderStorage(config);
        holderStorage.withSurveyState([&](const std::string&) {
            (void)!::write(locked[1], "x", 1);
            char go = 0;
            (void)!::read(release[0], &go, 1);
        });
        ::_exit(0);
    }
    char held = 0;
    // Blocks until the holder is inside its section. Starting the waiter earlier could let it take
    // the lock first, and then nobody would be waiting.
    ASSERT_EQ(::read(locked[0], &held, 1), 1);
    std::thread waiter([&] { storage.withSurveyState([](const std::string&) {}); });
    // Polls up to 10,000 times with 1 ms pauses, so at least 10 seconds pass before it gives up.
    for (int attempt = 0; attempt < 10000 && !someoneWaitsOnLock(lockFile); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Does not abort the test: returning while `waiter` is still joinable would end the whole
    // program through std::terminate.
    EXPECT_TRUE(someoneWaitsOnLock(lockFile));

    // A child forked while the client is busy finds it off: its operations do nothing.
    pid_t child = ::fork();
    // The exit code carries the answer to the parent: 0 when the child gets a pass from the gate,
    // 1 when it finds the client off.
    if (child == 0)
        ::_exit(ForkGate::Pass() ? 0 : 1);
    // The child's result is collected before the release byte is written, so the child has to
    // finish while the section is still waiting. The limit keeps a stuck child from hanging the
    // test.
    const std::optional<int> status = waitStatusWithin(child, std::chrono::seconds(10));
    (void)!::write(release[1], "x", 1);
    // The waiter can enter its section only after the holder has left, so joining it before the
    // release byte is sent would block forever.
    waiter.join();
    int holderStatus = 0;
    ::waitpid(holder, &holderStatus, 0);
    for (int descriptor : {locked[0], locked[1], release[0], release[1]})
        ::close(descriptor);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the client was off in the child forked while a section waited for another process";
}

TEST_F(StorageAcrossProcesses, ASectionWaitsWhileAnotherProcessHoldsTheFolderAndSharesItsEpoch)
{
    RoreDedStorage storage(config);
    fs::path lockFile = storage.appFolderUrl() / "roreded.surveyState.lock";
    // The child creates this file as the last act inside its section. Finding it there proves that
    // the section had run to its end.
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
    // The child sends the epoch in one small write, so a single read gets it whole as long as it
    // fits into 64 bytes. The read also shows that the child now holds the lock.
    ssize_t length = ::read(locked[0], buffer, sizeof buffer);
    ASSERT_GT(length, 0);
    std::string childEpoch(buffer, static_cast<size_t>(length));

    // The waiter thread writes both variables and this thread reads them after join, which orders
    // the accesses without a mutex.
    bool childHadLeft = false;
    std::string parentEpoch;
    std::thread waiter([&] {
        storage.withSurveyState([&](const std::string& epoch) {
            // Checked first thing in the section: had it begun while the child was still in its
            // own, the file would be missing.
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
    // This read gives the storage a chance to keep the value in memory before the child rewrites
    // the file. A kept value that is not refreshed would then show up as stale in the loop below.
    ASSERT_EQ(storage.getDictionary(StorageKey::registerProperties), (RoreDedProperties{{"round", "00"}}));
    int written[2];
    // This array hides the function of the same name, so the system call has to be written ::read
    // from here on.
    int read[2];
    ASSERT_EQ(::pipe(written), 0);
    ASSERT_EQ(::pipe(read), 0);
    constexpr int rounds = 50;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RoreDedStorage childStorage(config);
        for (int round = 1; round <= rounds; ++round) {
            // Two digits in every round, so the file size does not give a change away: round 7
            // gives "07" and round 50 gives "50". This holds up to round 99.
            char value[3] = {char('0' + round / 10), char('0' + round % 10), 0};
            childStorage.setDictionary(StorageKey::registerProperties, {{"round", value}});
            char go = 0;
            // The child waits for the parent's answer before it writes again. Without this
            // lockstep several rewrites could fall between two reads and a missed one would go
            // unnoticed.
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
        // The comparison adds 1 when the parent reads exactly this round's value, so one stale
        // read is enough to leave `seen` below `rounds`.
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
        // The first function prepares the volume and the second acts on it and returns its
        // findings as text. No text at all means that the volume could not be set up, and the test
        // is skipped.
        std::optional<std::string> report = runWithSmallVolume(
            dataHome.path(), 64, readOnly,
            [&] {
                RoreDedStorage storage(config);
                storage.setString(StorageKey::distinctId, "old");
                if (!readOnly) {
                    // Fill what is left of the volume.
                    std::ofstream filler(dataHome / "filler", std::ios::binary);
                    // Writing goes on until the stream fails, which is how the loop notices that
                    // the volume is full.
                    std::string block(4096, 'x');
                    while (filler.write(block.data(), block.size()))
                        ;
                }
            },
            [&] {
                LogCapture log;
                RoreDedStorage storage(config);
                // Four times the size of a filler block, so the new value needs far more room than
                // the old three-letter one.
                storage.setString(StorageKey::distinctId, std::string(16384, 'n'));
                int temporaryFiles = 0;
                // Temporary files are recognised by the leading dot of their names; a failed write
                // must leave none behind.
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
        // The report starts with the stored value on a line of its own. Including the newline in
        // the four characters rules out a longer value that merely begins with "old".
        EXPECT_EQ(report->substr(0, 4), "old\n") << *report;
        std::string expected = readOnly ? "Failed to write data for key 'distinctId' error: Read-only file system"
                                        : "Failed to write data for key 'distinctId' error: No space left on device";
        EXPECT_NE(report->find("[RoreDed] " + expected), std::string::npos) << *report;
        EXPECT_NE(report->find("temporary files: 0\n"), std::string::npos) << *report;
    }
}

TEST_F(StorageAcrossProcesses, TemporaryFilesOfWritesKilledLongAgoAreRemovedAtSetUpAndTheValueStaysWhole)
{
    const fs::path folder = RoreDedStorage(config).appFolderUrl();
    // Stores a complete value before the writer starts, so there is something whole to read even
    // if the writer is killed during its very first write.
    RoreDedStorage(config).setDictionary(StorageKey::registerProperties, largeSuperProperties(0));
    // Nothing creates this stop file, so the writer goes on until SIGKILL ends it.
    pid_t writer = startSuperPropertiesWriter(config, dataHome / "never");
    ASSERT_GT(writer, 0);
    const std::vector<std::string> leftovers = stopInTheMiddleOfAWrite(writer, folder);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    // Checked only after the writer has been killed and reaped, so a failure here leaves no
    // process behind.
    ASSERT_FALSE(leftovers.empty()) << "the writer was never caught in the middle of a write";
    ASSERT_EQ(superPropertiesTemporaryFiles(folder), leftovers);
    // The client's temporary file of another of its files.
    writeFile(folder / ".roreded.distinctId.Q1w2E3", "{");
    // Named otherwise, so not the client's.
    const std::vector<std::string> others = {".roreded.registerProperties.abc", ".roreded.registerProperties.ab-def",
                                             "roreded.registerProperties.ABCDEF", ".notes.txt.ABCDEF", "..ABCDEF"};
    // Each name misses the pattern of ".roreded.distinctId.Q1w2E3" in its own way: a suffix of
    // three characters, a hyphen in the suffix, no leading dot, a foreign name, and no name at all
    // between the dots.
    for (const std::string& name : others)
        writeFile(folder / name, "x");
    // As if all of it had been left an hour ago.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) - std::chrono::hours(1));

    // The capture has to exist before the storage, because the removal and its log line happen
    // during construction.
    LogCapture log;
    RoreDedStorage storage(config);
    // The listing is sorted, and '-' comes before 'c', so "ab-def" precedes "abc".
    EXPECT_EQ(superPropertiesTemporaryFiles(folder), (std::vector<std::string>{".roreded.registerProperties.ab-def",
                                                                               ".roreded.registerProperties.abc"}));
    EXPECT_FALSE(fs::exists(folder / ".roreded.distinctId.Q1w2E3"));
    // These files were backdated by an hour as well, so age alone must not be enough for removal.
    for (const std::string& name : others)
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    // The one extra file is the temporary file of the distinct ID written above: with one leftover
    // from the writer the message says 2.
    EXPECT_TRUE(log.contains("[RoreDed] Removed " + std::to_string(leftovers.size() + 1)
                             + " temporary files that interrupted writes left"));
    std::optional<RoreDedProperties> stored = storage.getDictionary(StorageKey::registerProperties);
    ASSERT_TRUE(stored);
    // Compares the padding and not the round, since the number of rounds completed before the kill
    // varies. A value cut short would have fewer than 4,000,000 characters.
    EXPECT_EQ((*stored)["padding"], RoreDedValue(std::string(4'000'000, 'p'))) << "a killed write keeps the old value";
}

TEST_F(StorageAcrossProcesses, AWriteUnderWayInAnotherProcessKeepsItsTemporaryFileThroughASetUp)
{
    const fs::path folder = RoreDedStorage(config).appFolderUrl();
    const fs::path stop = dataHome / "stop-writing";
    pid_t writer = startSuperPropertiesWriter(config, stop);
    ASSERT_GT(writer, 0);
    const std::vector<std::string> underWay = stopInTheMiddleOfAWrite(writer, folder);
    { RoreDedStorage storage(config); }
    // The writer was stopped during the whole life of the storage in the block above, so a
    // difference in the listing could come only from that set-up.
    EXPECT_EQ(superPropertiesTemporaryFiles(folder), underWay);
    // The stop file is created before the writer continues, so it finishes the interrupted round,
    // sees the file and exits.
    writeFile(stop, "");
    ::kill(writer, SIGCONT);
    std::optional<int> status = waitStatusWithin(writer, std::chrono::seconds(60));
    // Held back until the writer has been continued and waited for, so that failing here does not
    // leave it stopped.
    ASSERT_FALSE(underWay.empty()) << "the writer was never caught in the middle of a write";
    ASSERT_TRUE(status) << "the writer hung";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "a write of the other process did not land";
}

TEST_F(StorageAcrossProcesses, AResetThatCanNeitherReplaceNorRevokeTheEpochStopsSharingIt)
{
    std::optional<std::string> report = runWithSmallVolume(
        dataHome.path(), 64, /*readOnly=*/true,
        [&] {
            RoreDedStorage storage(config);
            // An empty section is enough to get an epoch stored while the volume can still be
            // written.
            storage.withSurveyState([](const std::string&) {});
        },
        [&] {
            LogCapture log;
            RoreDedStorage storage(config);
            // The epoch on disk is the yardstick: a section that shares it is handed this very
            // string.
            std::string stored = storage.getString(StorageKey::surveyResetEpoch).value_or("");
            std::string before = storage.withSurveyState([](const std::string& epoch) { return epoch; });
            storage.reset(false);
            std::string first = storage.withSurveyState([](const std::string& epoch) { return epoch; });
            std::string second = storage.withSurveyState([](const std::string& epoch) { return epoch; });
            std::string report = before == stored ? "shared before" : "unshared before";
            // Two sections run after the reset because differing from the stored epoch is not
            // enough. They must also differ from each other, which shows that no single
            // replacement epoch is being reused.
            report += first != stored && second != stored && first != second ? ", unshared after" : ", shared after";
            if (log.contains("[RoreDed] Unable to revoke survey reset epoch; shared reset could not be persisted: "
                             "Read-only file system"))
                report += ", diagnosed";
            return report;
        });
    if (!report)
        GTEST_SKIP() << "this machine does not permit a private mount namespace with a tmpfs";
    // One string carries all three findings, so a failure shows at once which of them went wrong.
    EXPECT_EQ(*report, "shared before, unshared after, diagnosed");
}

} // namespace
