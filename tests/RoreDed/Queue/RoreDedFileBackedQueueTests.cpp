/*
 * These tests drive a queue that keeps each record as one file in a folder and an in-memory list
 * of the file names. They put real files, directories and links into a temporary folder, open a
 * queue on it, and compare what the queue hands back with what is left on disk. Opening a second
 * queue on the same folder is the usual way to show that order and content come from disk and not
 * from the first queue's memory. Expected messages are read from a log capture created before the
 * action that writes them. Tests that need another user or a small volume skip that part when the
 * machine cannot provide it.
 */
#include "RoreDed/Queue/RoreDedFileBackedQueue.h"
#include "RoreDed/Queue/RecordFiles.h"

#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Utils/RoreDedDates.h"
#include "Support/OtherUser.h"
#include "Support/SmallVolume.h"
#include "Support/TemporaryDirectory.h"
#include "RoreDed/Support/ValueBuilders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

RoreDedData bytes(const std::string& text)
{
    return RoreDedData(text.begin(), text.end());
}

// Keeps the order of the entries, so a comparison with a literal list checks the order of the
// records as well as their content.
std::vector<std::string> texts(const std::vector<RoreDedFileBackedQueue::Entry>& entries)
{
    std::vector<std::string> result;
    for (const auto& entry : entries)
        result.push_back(text(entry.data));
    return result;
}

void writeFile(const fs::path& path, const std::string& contents)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a queue opened on the next line can read it.
    std::ofstream(path, std::ios::binary) << contents;
}

mode_t modeOf(const fs::path& path)
{
    // lstat reports on the path itself, so a link would show its own mode and not its target's.
    // The mask keeps the permission and set-id bits and drops the file type, which lets callers
    // compare with plain values such as 0600.
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

} // namespace

TEST(RoreDedFileBackedQueue, RecordsAndTheirFoldersAreTheOwnersAloneWhateverTheUmaskOrOlderModes)
{
    std::optional<uid_t> other = otherUser();
    if (!other)
        GTEST_SKIP() << "no second user to try as: this test needs the superuser";
    TemporaryDirectory home;
    // The top folder is open to everyone, so when the other user fails to read the record, the
    // refusal comes from the folders or the file below it.
    fs::permissions(home.path(), fs::perms(0755));
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> before;
    };
    for (const Case& each : {Case{"made now", [](const fs::path&) {}},
                             Case{"made by an older version", [](const fs::path& folder) {
                                      fs::create_directories(folder);
                                      // The second case sets 0755 on the queue folder and the two
                                      // folders above it before the queue exists, so the queue has
                                      // to tighten an existing folder and not just create one with
                                      // the right mode.
                                      fs::permissions(folder.parent_path(), fs::perms(0755));
                                      fs::permissions(folder.parent_path().parent_path(), fs::perms(0755));
                                      fs::permissions(folder, fs::perms(0755));
                                  }}}) {
        SCOPED_TRACE(each.name);
        fs::path folder = home / each.name / "project" / "queue";
        each.before(folder);
        // With a umask of 0 the process masks nothing out: a file created with 0666 would stay
        // 0666. The 0600 and 0700 expected below must therefore come from the queue itself. The
        // umask belongs to the whole process, so it is put back after the add.
        mode_t previous = ::umask(0);
        RoreDedFileBackedQueue queue(folder, {}, std::nullopt);
        ASSERT_TRUE(queue.add(bytes("{\"email\":\"someone@example.com\"}")).success);
        ::umask(previous);
        fs::path record = folder / queue.items().front();
        EXPECT_EQ(modeOf(record), 0600u);
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_FALSE(userCanRead(*other, record));
    }
}

TEST(RoreDedFileBackedQueue, AFolderThatIsALinkOrForeignIsRefusedAndNothingOutsideIsReadOrDeleted)
{
    std::optional<uid_t> other = otherUser();
    struct Case {
        const char* name;
        // Puts the unacceptable folder at the queue's path before the queue is opened. The reason
        // must match the end of the logged refusal word for word.
        std::function<void(const fs::path& folder, const fs::path& documents)> plant;
        const char* reason;
        bool needsOtherUser;
    };
    const Case cases[] = {
        {"a link to the user's documents",
         [](const fs::path& folder, const fs::path& documents) { fs::create_directory_symlink(documents, folder); },
         "it is a symbolic link", false},
        {"another user's folder",
         [&](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder);
             // A group of -1 leaves the group unchanged, so the owner is the only thing that
             // differs.
             EXPECT_EQ(::chown(folder.c_str(), *other, static_cast<gid_t>(-1)), 0);
         },
         "it belongs to another user", true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Passes over this one case. GTEST_SKIP would leave the whole test, and the link case,
        // which needs no second user, must still run on every machine.
        if (each.needsOtherUser && !other) {
            std::cout << "skipped \"" << each.name << "\": no second user without the superuser\n";
            continue;
        }
        LogCapture log;
        TemporaryDirectory storage;
        fs::path documents = storage / "Documents";
        fs::create_directory(documents);
        writeFile(documents / "letter.txt", "Dear ...");
        writeFile(documents / "photo.jpg", "\xff\xd8");
        fs::path folder = storage / "queue";
        each.plant(folder, documents);

        RoreDedFileBackedQueue queue(folder, {}, std::nullopt);
        EXPECT_EQ(queue.depth(), 0);
        EXPECT_FALSE(queue.add(bytes("record")).success);
        // Nothing is expected back from these two calls. They run the deleting and reading paths
        // on a refused folder, so that the file count at the end shows neither reached through the
        // link into the documents.
        queue.remove(queue.items());
        queue.peekEntries(10);
        EXPECT_TRUE(log.contains("[RoreDed] Refusing the folder " + folder.string() + ": " + each.reason));
        EXPECT_EQ(filesIn(documents), 2u);
    }
}

TEST(RoreDedFileBackedQueue, ALinkAmongTheRecordsIsNeverFollowedAndOnlyTheLinkGoes)
{
    TemporaryDirectory storage;
    writeFile(storage / "secret.txt", "not a record");
    RoreDedFileBackedQueue queue(storage / "queue", {}, std::nullopt);
    queue.add(bytes("a"));
    // The link is planted after the first queue listed the folder, so a second queue is opened to
    // meet it during its own listing.
    fs::create_symlink(storage / "secret.txt", storage / "queue" / "planted");
    RoreDedFileBackedQueue reopened(storage / "queue", {}, std::nullopt);
    EXPECT_EQ(texts(reopened.peekEntries(10)), std::vector<std::string>{"a"});
    reopened.remove(reopened.items());
    // symlink_status looks at the link itself, whereas a plain exists call would follow it and
    // answer for the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(storage / "queue" / "planted")));
    EXPECT_EQ(filesIn(storage.path()), 2u) << "the queue folder and the untouched secret";
}

TEST(RoreDedFileBackedQueue, RecordsAreFilesNamedByTimeOrderedIdentifiersAndComeBackOldestFirst)
{
    TemporaryDirectory storage;
    fs::path folder = storage / "roreded.queueFolder.uuid";
    {
        RoreDedFileBackedQueue queue(folder, {}, std::nullopt);
        for (int index = 0; index < 5; ++index)
            ASSERT_TRUE(queue.add(bytes("record " + std::to_string(index))).success);
        EXPECT_EQ(queue.depth(), 5);
        for (const std::string& name : queue.items()) {
            EXPECT_EQ(name.size(), 36u);
            // In the text form of a UUID, eight digits, a dash, four digits and another dash come
            // first, so index 14 holds the version digit.
            EXPECT_EQ(name[14], '7') << "a version 7 identifier";
        }
        EXPECT_EQ(filesIn(folder), 5u);
    }
    // The first queue is gone by now, so the order seen here can only come from the files.
    // Removing two of the five records leaves three, and the name that is not queued has no
    // effect.
    RoreDedFileBackedQueue reopened(folder, {}, std::nullopt);
    EXPECT_EQ(texts(reopened.peekEntries(3)), (std::vector<std::string>{"record 0", "record 1", "record 2"}));
    reopened.remove({reopened.items()[0], reopened.items()[1], "not-queued"});
    EXPECT_EQ(texts(reopened.peekEntries(10)), (std::vector<std::string>{"record 2", "record 3", "record 4"}));
    EXPECT_EQ(filesIn(folder), 3u);
}

TEST(RoreDedFileBackedQueue, ARecordNeverReplacesAFileOfTheSameName)
{
    // Processes sharing a queue folder (a parent and its forked children among them) each name their records: a
    // name made twice must cost the second record, not silently the first.
    TemporaryDirectory folder;
    const fs::path record = folder / "018bcfe5-6800-7102-8304-05060708090a";
    // writeRecordFile returns an error code that is false on success, so this asserts that the
    // first write worked. The second write to the same path must report file_exists and leave the
    // first content in place.
    ASSERT_FALSE(writeRecordFile(AT_FDCWD, record, bytes("the parent's event")));
    EXPECT_EQ(writeRecordFile(AT_FDCWD, record, bytes("the child's event")),
              std::make_error_code(std::errc::file_exists));
    EXPECT_EQ(text(readRecordFile(AT_FDCWD, record).value()), "the parent's event");
}

TEST(RoreDedFileBackedQueue, AFullQueueDropsItsOldestRecordOnAddAndAtStart)
{
    LogCapture log;
    TemporaryDirectory storage;
    fs::path folder = storage / "queue";
    {
        RoreDedFileBackedQueue queue(folder, {}, std::nullopt);
        std::optional<std::string> previous;
        for (int index = 0; index < 4; ++index) {
            // The second argument caps the queue at one record. The first add evicts nothing; the
            // add of "1" then returns the name of the file that held "0", and so on, which is why
            // the previous name is carried from one round to the next.
            RoreDedFileBackedQueue::AddResult result = queue.add(bytes(std::to_string(index)), 1);
            EXPECT_EQ(result.evicted, previous);
            EXPECT_EQ(queue.depth(), 1);
            previous = queue.items().back();
        }
        EXPECT_EQ(filesIn(folder), 1u);
        // These adds pass no cap, so the folder grows to seven records, "3" to "9". Opening it
        // with a cap of 3 then drops the four oldest, "3" to "6", which is the number in the log
        // message.
        for (int index = 4; index < 10; ++index)
            queue.add(bytes(std::to_string(index)));
    }
    RoreDedFileBackedQueue capped(folder, {}, 3);
    EXPECT_EQ(texts(capped.peekEntries(10)), (std::vector<std::string>{"7", "8", "9"}));
    EXPECT_EQ(filesIn(folder), 3u);
    EXPECT_TRUE(log.contains("[RoreDed] Dropped 4 oldest cached records to enforce queue capacity"));
}

TEST(RoreDedFileBackedQueue, MissingAndUnreadableFilesAreDroppedOnceAndNeverBlockTheQueue)
{
    LogCapture log;
    TemporaryDirectory storage;
    RoreDedFileBackedQueue queue(storage / "queue", {}, std::nullopt);
    for (const char* record : {"a", "b", "c"})
        queue.add(bytes(record));
    std::vector<std::string> names = queue.items();
    fs::remove(storage / "queue" / names[0]);
    // A record whose file became something that can never be read as a record.
    fs::remove(storage / "queue" / names[1]);
    // A directory under a record's name cannot be read as a file however often it is tried, unlike
    // a file that only lacks permission. The queue is expected to delete it and forget the name.
    fs::create_directory(storage / "queue" / names[1]);

    EXPECT_EQ(texts(queue.peekEntries(2)), std::vector<std::string>{"c"});
    EXPECT_TRUE(log.contains("[RoreDed] File file://" + (storage / "queue" / names[0]).string() + " does not exist"));
    EXPECT_FALSE(fs::exists(storage / "queue" / names[1]));
    EXPECT_EQ(queue.items(), std::vector<std::string>{names[2]});
    // With the log cleared, a second peek must be silent: both bad names left the list during the
    // first one, so they are not reported again.
    log.clear();
    EXPECT_EQ(texts(queue.peekEntries(2)), std::vector<std::string>{"c"});
    EXPECT_TRUE(log.lines().empty());
}

TEST(RoreDedFileBackedQueue, AFileWithoutReadPermissionStopsTheReadAndStaysForTheNextOne)
{
    // The superuser can read a file whatever its mode, so the body has to run where permission
    // bits are enforced.
    runBoundByPermissions([] {
        TemporaryDirectory storage;
        RoreDedFileBackedQueue queue(storage / "queue", {}, std::nullopt);
        for (const char* record : {"a", "b", "c"})
            queue.add(bytes(record));
        fs::path locked = storage / "queue" / queue.items()[1];
        fs::permissions(locked, fs::perms::none);
        // The read stops at "b" and does not go on to "c", since skipping it would hand records
        // out of order. The depth stays at 3, and once the mode is restored all three come back in
        // order.
        EXPECT_EQ(texts(queue.peekEntries(3)), std::vector<std::string>{"a"});
        EXPECT_EQ(queue.depth(), 3);
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(texts(queue.peekEntries(3)), (std::vector<std::string>{"a", "b", "c"}));
    });
}

TEST(RoreDedFileBackedQueue, AStrayFileIsARecordLikeAnyOther)
{
    TemporaryDirectory storage;
    fs::create_directories(storage / "queue");
    // The name is neither a UUID nor a time, which shows that the queue does not filter the folder
    // by file name.
    writeFile(storage / "queue" / ".hidden", "stray");
    RoreDedFileBackedQueue queue(storage / "queue", {}, std::nullopt);
    EXPECT_EQ(texts(queue.peekEntries(5)), std::vector<std::string>{"stray"});
}

TEST(RoreDedFileBackedQueue, OlderFoldersAreMovedInAndDeleted)
{
    TemporaryDirectory storage;
    fs::create_directories(storage / "roreded.queueFolder");
    writeFile(storage / "roreded.queueFolder" / "old-1", "one");
    writeFile(storage / "roreded.queueFolder" / "old-2", "two");
    // The second constructor argument lists earlier storage locations to take records from. This
    // one is a folder; the tests below pass a single file.
    RoreDedFileBackedQueue queue(storage / "roreded.queueFolder.uuid", {storage / "roreded.queueFolder"}, std::nullopt);
    EXPECT_FALSE(fs::exists(storage / "roreded.queueFolder"));
    std::vector<std::string> records = texts(queue.peekEntries(5));
    // Sorted because this test checks that both records arrive, not the order in which they are
    // moved.
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (std::vector<std::string>{"one", "two"}));
}

TEST(RoreDedFileBackedQueue, TheLegacyFileBecomesOneFilePerEventAndEventsWithTheSameTimeAllSurvive)
{
    TemporaryDirectory storage;
    // The array has five elements, but the bare 7 is not an event and is left out, so four files
    // are expected. Events "a" and "b" share a timestamp to the millisecond, and "d" has none.
    writeFile(storage / "roreded.queue.plist",
              R"([{"event":"a","distinct_id":"d","timestamp":"2024-01-02T03:04:05.678Z"}, 7,)"
              R"( {"event":"b","distinct_id":"d","timestamp":"2024-01-02T03:04:05.678Z"},)"
              R"( {"event":"c","distinct_id":"d","timestamp":"2024-01-02T03:04:05Z"},)"
              R"( {"event":"d","distinct_id":"d"}])");
    RoreDedFileBackedQueue queue(storage / "queue", {storage / "roreded.queue.plist"}, std::nullopt);
    EXPECT_FALSE(fs::exists(storage / "roreded.queue.plist"));
    std::vector<std::string> names = queue.items();
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 4u);
    // Names are the event's time in seconds since 1970: 03:04:05 on 2 January 2024 is 1704164645.
    // The whole second of "c" is written with ".0", and the second event at .678 gets "-1" so that
    // it does not collide with the first. The name given to "d" is left unchecked.
    EXPECT_EQ(names[0], "1704164645.0");
    EXPECT_EQ(names[1], "1704164645.678");
    EXPECT_EQ(names[2], "1704164645.678-1");
    std::vector<std::string> records = texts(queue.peekEntries(5));
    std::sort(records.begin(), records.end());
    // Each event is written again with its keys in alphabetical order, so "distinct_id" comes
    // before "event" and the sorted records follow the event letters.
    EXPECT_EQ(records[0], R"({"distinct_id":"d","event":"a","timestamp":"2024-01-02T03:04:05.678Z"})");
    EXPECT_EQ(records[3], R"({"distinct_id":"d","event":"d"})");
}

TEST(RoreDedFileBackedQueue, ALegacyFileThatIsNoArrayIsDeleted)
{
    LogCapture log;
    TemporaryDirectory storage;
    // This is valid JSON but an object where an array is expected. The file is deleted all the
    // same, so it is not tried again at the next start.
    writeFile(storage / "roreded.queue.plist", R"({"event":"a"})");
    RoreDedFileBackedQueue queue(storage / "queue", {storage / "roreded.queue.plist"}, std::nullopt);
    EXPECT_FALSE(fs::exists(storage / "roreded.queue.plist"));
    EXPECT_EQ(queue.depth(), 0);
    EXPECT_TRUE(log.contains("[RoreDed] Failed to migrate queue: invalid data format"));
}

TEST(RoreDedFileBackedQueue, AFullDiskRefusesTheRecordAndKeepsEverythingStored)
{
    TemporaryDirectory storage;
    std::optional<std::string> report = runWithSmallVolume(storage.path(), 64, false, [] {}, [&] {
        LogCapture log;
        RoreDedFileBackedQueue queue(storage / "queue", {}, std::nullopt);
        std::string record(1024, 'x');
        int stored = 0;
        // Adds records of 1 KiB until one is refused. The cap of 1000 is there to stay out of the
        // way, so that the loop ends because the volume is full.
        while (queue.add(bytes(record), 1000).success)
            ++stored;
        std::vector<std::string> before = queue.items();
        // The cap now equals the number stored, so a successful add would have to evict the oldest
        // record. The write fails, and the checks that follow show that nothing was evicted to
        // make room for a record that was not stored.
        bool refusedAgain = !queue.add(bytes(record), static_cast<int64_t>(before.size())).success;
        bool kept = queue.items() == before && queue.peekEntries(SIZE_MAX).size() == before.size();
        bool said = false;
        for (const std::string& line : log.lines())
            said = said || line.starts_with("[RoreDed] Could not write file ");
        // Each check becomes one digit, so "11111" means all passed and a 0 shows which failed:
        // over ten stored, refused again, names and contents kept, failure logged, and no partial
        // file left beside the records.
        return std::to_string(stored > 10) + std::to_string(refusedAgain) + std::to_string(kept) + std::to_string(said)
            + std::to_string(filesIn(storage / "queue") == before.size());
    });
    if (!report)
        GTEST_SKIP() << "this machine does not allow a private small volume";
    EXPECT_EQ(*report, "11111");
}

TEST(RoreDedFileBackedQueue, PeekDeleteAtPopAndClearWorkInTheFilesOrder)
{
    TemporaryDirectory storage;
    fs::path folder = storage / "queue";
    RoreDedFileBackedQueue queue(folder, {}, std::nullopt);
    for (const char* record : {"a", "b", "c", "d", "e", "f"})
        queue.add(bytes(record));
    std::vector<std::string> names = queue.items();

    std::vector<RoreDedData> peeked = queue.peek(2);
    EXPECT_EQ(peeked, (std::vector<RoreDedData>{bytes("a"), bytes("b")}));
    EXPECT_EQ(queue.depth(), 6) << "a peek takes nothing";

    EXPECT_TRUE(queue.deleteAt(1));
    // After "b" is deleted the valid indexes are 0 to 4, so 5 is refused and removes nothing.
    EXPECT_FALSE(queue.deleteAt(5)) << "five records are left";
    EXPECT_FALSE(fs::exists(folder / names[1]));

    EXPECT_EQ(texts(queue.pop(2)), (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(fs::exists(folder / names[0]));
    EXPECT_FALSE(fs::exists(folder / names[2]));
    EXPECT_EQ(queue.items(), (std::vector<std::string>{names[3], names[4], names[5]}));
    // A second queue reads the folder afresh, so a file that the first had only dropped from its
    // list would show up here.
    EXPECT_EQ(texts(RoreDedFileBackedQueue(folder, {}, std::nullopt).peekEntries(10)),
              (std::vector<std::string>{"d", "e", "f"}))
        << "the disk holds what the list holds, in the same order";

    queue.clear();
    EXPECT_EQ(queue.depth(), 0);
    EXPECT_EQ(filesIn(folder), 0u);
    EXPECT_TRUE(queue.pop(3).empty());
    EXPECT_TRUE(queue.peek(3).empty());
}

TEST(RoreDedFileBackedQueue, PopDropsMissingFilesAndDeletesUnreadableOnes)
{
    TemporaryDirectory storage;
    RoreDedFileBackedQueue queue(storage / "queue", {}, std::nullopt);
    for (const char* record : {"a", "b", "c", "d"})
        queue.add(bytes(record));
    std::vector<std::string> names = queue.items();
    fs::remove(storage / "queue" / names[0]);
    fs::remove(storage / "queue" / names[1]);
    fs::create_directory(storage / "queue" / names[1]);

    // The missing "a" and the unreadable "b" count towards the three asked for, so one record
    // comes back and "d" stays queued. A pop can therefore return fewer entries than requested
    // while the queue still holds more.
    EXPECT_EQ(texts(queue.pop(3)), std::vector<std::string>{"c"});
    EXPECT_FALSE(fs::exists(storage / "queue" / names[1]));
    EXPECT_EQ(queue.items(), std::vector<std::string>{names[3]});
}

// Three pops, a writer and a reload from disk on one queue at once: every stored record leaves the queue exactly
// once.
TEST(RoreDedFileBackedQueue, ConcurrentPopsAndReloadsHandEachRecordOutOnce)
{
    TemporaryDirectory storage;
    RoreDedFileBackedQueue queue(storage / "queue", {}, std::nullopt);
    constexpr int count = 600;
    std::atomic<bool> writing{true};
    std::mutex takenLock;
    std::multiset<std::string> taken;
    auto consume = [&] {
        // The flag keeps consumers alive while the queue is briefly empty, and the depth check
        // makes them drain what is left once writing has ended.
        while (writing || queue.depth() > 0) {
            // The pop runs outside the lock, which guards just the result set, so that pops from
            // several threads really overlap.
            std::vector<RoreDedFileBackedQueue::Entry> entries = queue.pop(7);
            std::lock_guard lock(takenLock);
            for (const auto& entry : entries)
                taken.insert(text(entry.data));
        }
    };
    std::vector<std::thread> consumers;
    for (int index = 0; index < 3; ++index)
        consumers.emplace_back(consume);
    // Reloading rebuilds the list from the folder while pops delete files, which could bring back
    // a record that has already been handed out.
    consumers.emplace_back([&] {
        while (writing)
            queue.reloadFromDisk();
    });
    for (int index = 0; index < count; ++index)
        ASSERT_TRUE(queue.add(bytes(std::to_string(index))).success);
    // Cleared after the last add has returned, so a consumer that sees false and then a depth of 0
    // cannot miss a later record.
    writing = false;
    for (std::thread& consumer : consumers)
        consumer.join();
    // The multiset counts repeats and the set does not. Both sizes equal to 600 rule out a lost
    // record as well as a doubled one.
    EXPECT_EQ(taken.size(), static_cast<size_t>(count));
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), static_cast<size_t>(count))
        << "no record handed out twice";
    EXPECT_EQ(filesIn(storage / "queue"), 0u);
}

TEST(RoreDedFileBackedQueue, ReloadFromDiskTakesInAnotherWritersRecordsInCreationOrderAndLosesNoAdd)
{
    TemporaryDirectory storage;
    fs::path folder = storage / "queue";
    RoreDedFileBackedQueue queue(folder, {}, 4);
    RoreDedFileBackedQueue other(folder, {}, std::nullopt);
    queue.add(bytes("1"));
    other.add(bytes("2"));
    queue.add(bytes("3"));
    other.add(bytes("4"));
    other.add(bytes("5"));
    // Each queue lists the folder when it is opened and then tracks its own adds, so this one
    // knows "1" and "3" but not the three written by the other.
    EXPECT_EQ(queue.depth(), 2);

    // The reload finds five files against a cap of 4, so it deletes "1", the oldest, and merges
    // the rest by creation order regardless of which queue wrote them.
    queue.reloadFromDisk();
    EXPECT_EQ(texts(queue.peekEntries(10)), (std::vector<std::string>{"2", "3", "4", "5"}))
        << "the newest four by creation time; the oldest file was deleted";
    EXPECT_EQ(filesIn(folder), 4u);

    // Adds while the folder is being listed again and again: none is forgotten by a reload.
    RoreDedFileBackedQueue unbounded(folder, {}, std::nullopt);
    std::atomic<bool> adding{true};
    std::thread reloading([&] {
        while (adding)
            unbounded.reloadFromDisk();
    });
    for (int index = 0; index < 300; ++index)
        unbounded.add(bytes("n" + std::to_string(index)));
    adding = false;
    reloading.join();
    // Four records were left in the folder and 300 were added, with no cap to evict any. A reload
    // that replaced the list with a listing taken before an add would leave the depth below 304.
    EXPECT_EQ(unbounded.depth(), 304);
    EXPECT_EQ(static_cast<size_t>(unbounded.depth()), filesIn(folder));
}
