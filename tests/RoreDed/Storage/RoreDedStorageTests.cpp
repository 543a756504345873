/*
 * Tests the file storage down to names, permissions, contents and log messages. Each key has one
 * file or folder inside a project folder, which lies under the data home and an application
 * folder. Reads and writes go straight through the storage, while survey sections hand their body
 * an epoch shared by way of a lock file. Several tests open two instances over one folder, because
 * changes made by another instance must be noticed from the files alone. Where a value is refused,
 * the tests also check what remains on disk.
 */
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Storage/StorageFiles.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/StorageEnvironment.h"
#include "Support/OtherUser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Holds no storage of its own, since many tests must prepare folders, links or permissions before
// the first instance opens them.
class Storage : public StorageEnvironment {
protected:
    RoreDedConfig config{"phc_test"};
};

// File names are a contract with data already on disk: renaming one would orphan what an
// installation has stored. The table therefore spells them out instead of deriving them from the
// keys.
TEST(StorageKeys, FileNamesAreTheNamesOnDiskIrregularOnesIncluded)
{
    struct Case {
        StorageKey key;
        const char* fileName;
    };
    const Case cases[] = {
        {StorageKey::distinctId, "roreded.distinctId"},
        {StorageKey::queue, "roreded.queueFolder.uuid"},
        {StorageKey::oldQueueFolder, "roreded.queueFolder"},
        {StorageKey::oldQueuePlist, "roreded.queue.plist"},
        {StorageKey::replayQeueue, "roreded.replayFolder.uuid"},
        {StorageKey::oldReplayQueue, "roreded.replayFolder"},
        {StorageKey::replayBufferQueue, "roreded.replayBufferFolder"},
        {StorageKey::logsQueue, "roreded.logsFolder"},
        {StorageKey::personProcessingEnabled, "roreded.enabledPersonProcessing"},
        {StorageKey::surveyResetEpoch, "roreded.surveyResetEpoch"},
        {StorageKey::personPropertiesHash, "roreded.personPropertiesHash"},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(rawValue(each.key), each.fileName);
        EXPECT_EQ(storageKeyFromRawValue(each.fileName), each.key);
    }
    std::set<std::string_view> names;
    int regular = 0;
    for (StorageKey key : allStorageKeys()) {
        names.insert(rawValue(key));
        // Adds 1 when the file name is the prefix followed by the case name, and 0 otherwise.
        regular += rawValue(key) == "roreded." + std::string(caseName(key));
    }
    // As many different names as keys, so no two keys share a file.
    EXPECT_EQ(names.size(), 35u);
    // That leaves 27 regular names. The eight others are the table rows from queue to
    // personProcessingEnabled.
    EXPECT_EQ(regular, 35 - 8) << "eight keys are named otherwise than \"roreded.\" and their case name";
    EXPECT_EQ(allStorageKeys().front(), StorageKey::distinctId);
    EXPECT_EQ(allStorageKeys().back(), StorageKey::personPropertiesHash);
    // The lock file lies in the same folder but is not a key, so code that walks the keys does not
    // touch it.
    EXPECT_FALSE(storageKeyFromRawValue("roreded.surveyState.lock"));
    EXPECT_FALSE(storageKeyFromRawValue("distinctId"));
}

TEST_F(Storage, ProjectFolderLiesUnderTheDataHomeAndTheApplicationIdentifier)
{
    RoreDedStorage storage(config);
    EXPECT_EQ(storage.appFolderUrl(), applicationRoot() / "phc_test");
    EXPECT_TRUE(fs::is_directory(storage.appFolderUrl()));
    EXPECT_EQ(storage.url(StorageKey::queue), applicationRoot() / "phc_test" / "roreded.queueFolder.uuid");

    // With empty application information a fixed folder name takes the place of the application
    // identifier.
    RoreDedApplicationInfo::setCurrent({});
    RoreDedStorage anonymousHost(config);
    EXPECT_EQ(anonymousHost.appFolderUrl(), dataHome / "com.roreded.client" / "phc_test");
}

// Starts from folders that others may enter and expects the storage to tighten them as well as to
// create its files privately. Reading as a second user confirms that the modes have the intended
// effect.
TEST_F(Storage, FoldersAndValuesAreTheOwnersAloneEvenWhereAnOlderVersionLeftOpenFolders)
{
    std::optional<uid_t> other = otherUser();
    if (!other)
        GTEST_SKIP() << "no second user to try as: this test needs the superuser";
    // Opens the temporary home itself, so that a refused read is due to the client's own folders
    // and not to the one above them.
    fs::permissions(dataHome.path(), fs::perms(0755));
    fs::create_directories(applicationRoot() / "phc_test");
    fs::permissions(applicationRoot(), fs::perms(0755));
    fs::permissions(applicationRoot() / "phc_test", fs::perms(0755));
    // With no mask, the process removes no permission bits by itself; the 0700 and 0600 below have
    // to come from the storage.
    mode_t previous = ::umask(0);
    RoreDedStorage storage(config);
    storage.setString(StorageKey::distinctId, "someone@example.com");
    ::umask(previous);
    // lstat describes the path itself and does not follow a link. The mask drops the file type:
    // for a directory, 040700 becomes 0700.
    auto modeOf = [](const fs::path& path) {
        struct stat status {};
        ::lstat(path.c_str(), &status);
        return status.st_mode & 07777;
    };
    EXPECT_EQ(modeOf(applicationRoot()), 0700u);
    EXPECT_EQ(modeOf(storage.appFolderUrl()), 0700u);
    EXPECT_EQ(modeOf(storage.url(StorageKey::distinctId)), 0600u);
    EXPECT_FALSE(userCanRead(*other, storage.url(StorageKey::distinctId)));
}

TEST_F(Storage, AProjectFolderThatIsALinkIsRefusedAndNothingIsReadOrWrittenThrough)
{
    LogCapture log;
    fs::path elsewhere = dataHome / "elsewhere";
    // A bare JSON string is a form the readers accept, so this text would be returned if the link
    // were followed.
    writeFile(elsewhere / "roreded.distinctId", "\"planted\"");
    fs::create_directories(applicationRoot());
    fs::create_directory_symlink(elsewhere, applicationRoot() / "phc_test");
    RoreDedStorage storage(config);
    EXPECT_FALSE(storage.getString(StorageKey::distinctId));
    // The calls simply have no effect: without a usable folder the client keeps running and stores
    // nothing.
    storage.setString(StorageKey::anonymousId, "written");
    storage.remove(StorageKey::distinctId);
    EXPECT_TRUE(log.contains("[RoreDed] Refusing the folder " + (applicationRoot() / "phc_test").string()
                             + ": it is a symbolic link; the client runs without storage"));
    // The file survives the remove call, and the next line shows that the write did not land here
    // either.
    EXPECT_EQ(readFile(elsewhere / "roreded.distinctId"), "\"planted\"");
    EXPECT_FALSE(fs::exists(elsewhere / "roreded.anonymousId"));
}

TEST_F(Storage, FolderAndValueFilesAreExcludedFromBackups)
{
    RoreDedStorage storage(config);
    storage.setString(StorageKey::distinctId, "abc");
    for (const fs::path& path : {storage.appFolderUrl(), storage.url(StorageKey::distinctId)}) {
        char value[16] = {};
        ssize_t length = getxattr(path.c_str(), "user.xdg.robots.backup", value, sizeof value);
        // Some file systems cannot hold user attributes; that ends the test as skipped. Other
        // errors, such as the attribute being absent, fail at the assertion below.
        if (length < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))
            GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
        ASSERT_GE(length, 0) << path << ": " << std::strerror(errno);
        // The attribute comes back without a terminating zero, so the string is built from the
        // returned length.
        EXPECT_EQ(std::string(value, static_cast<size_t>(length)), "false") << path;
    }
}

// A scalar is stored as an object with one member named after its file, whereas dictionaries and
// arrays are written as they are. The exact file text is compared, so a change of spacing or
// wrapping would show here.
TEST_F(Storage, ValuesAreWrappedUnderTheirFileNameUnlessDictionaryOrArray)
{
    RoreDedStorage storage(config);
    storage.setBool(StorageKey::optOut, true);
    storage.setString(StorageKey::distinctId, "abc");
    // The number needs more than 32 bits, so it also checks that the integer path is 64 bits wide.
    storage.setInt(StorageKey::evaluatedAt, 1700000000123);
    storage.setDictionary(StorageKey::groups, {{"company", "acme"}});
    storage.setJson(StorageKey::flags, RoreDedArray{1, "two"});

    struct Case {
        StorageKey key;
        const char* file;
    };
    const Case cases[] = {
        {StorageKey::optOut, R"({"roreded.optOut":true})"},
        {StorageKey::distinctId, R"({"roreded.distinctId":"abc"})"},
        {StorageKey::evaluatedAt, R"({"roreded.evaluatedAt":1700000000123})"},
        {StorageKey::groups, R"({"company":"acme"})"},
        {StorageKey::flags, R"([1,"two"])"},
    };
    for (const Case& each : cases)
        EXPECT_EQ(readFile(storage.url(each.key)), each.file) << caseName(each.key);

    EXPECT_EQ(storage.getBool(StorageKey::optOut), true);
    EXPECT_EQ(storage.getString(StorageKey::distinctId), "abc");
    EXPECT_EQ(storage.getInt(StorageKey::evaluatedAt), 1700000000123);
    EXPECT_EQ(storage.getDictionary(StorageKey::groups), (RoreDedProperties{{"company", "acme"}}));
    // The stored object has no member named after the file, so it is not mistaken for a wrapped
    // string. In the same way, the array below does not read as a dictionary.
    EXPECT_FALSE(storage.getString(StorageKey::groups));
    EXPECT_FALSE(storage.getDictionary(StorageKey::flags));
    EXPECT_EQ(storage.getJson(StorageKey::flags), RoreDedValue(RoreDedArray{1, "two"}));
    EXPECT_FALSE(storage.getString(StorageKey::requestId)) << "nothing stored reads as nothing";
}

// Reads one file through three typed getters; a value answers the getter of its own type and the
// others return nothing.
TEST_F(Storage, ReadersAcceptBareValuesAndOnlyTheirOwnWrapper)
{
    RoreDedStorage storage(config);
    struct Case {
        const char* file;
        std::optional<std::string> text;
        std::optional<bool> flag;
        std::optional<int64_t> integer;
    };
    // A wrapper named after another key is rejected. Fractions are cut towards zero, so 3.9 reads
    // as 3 and -7.5 as -7, while 1e30 does not fit into 64 bits and reads as nothing.
    const Case cases[] = {
        {R"("bare")", "bare", std::nullopt, std::nullopt},
        {R"(true)", std::nullopt, true, std::nullopt},
        {R"({"roreded.requestId":"abc"})", "abc", std::nullopt, std::nullopt},
        {R"({"roreded.distinctId":"abc"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"roreded.requestId":3.9})", std::nullopt, std::nullopt, 3},
        {R"(-7.5)", std::nullopt, std::nullopt, -7},
        {R"({"roreded.requestId":1e30})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"roreded.requestId":false})", std::nullopt, false, std::nullopt},
    };
    for (const Case& each : cases) {
        // The same file is replaced under one live instance, so the getters must also notice each
        // new content.
        writeFile(storage.url(StorageKey::requestId), each.file);
        EXPECT_EQ(storage.getString(StorageKey::requestId), each.text) << each.file;
        EXPECT_EQ(storage.getBool(StorageKey::requestId), each.flag) << each.file;
        EXPECT_EQ(storage.getInt(StorageKey::requestId), each.integer) << each.file;
    }
}

// For these two keys the instance keeps the parsed document in memory. Every way of changing the
// file through that instance is followed by a read, which would expose a copy left over from
// before.
TEST_F(Storage, KeptDocumentsFollowEveryChangeThroughTheInstance)
{
    for (StorageKey key : {StorageKey::groups, StorageKey::registerProperties}) {
        SCOPED_TRACE(caseName(key));
        RoreDedStorage storage(config);
        // Reading first lets the instance learn that there is no file; the set that follows must
        // override that knowledge.
        EXPECT_FALSE(storage.getDictionary(key));
        storage.setDictionary(key, {{"a", "1"}});
        EXPECT_EQ(storage.getDictionary(key), (RoreDedProperties{{"a", "1"}}));
        storage.setJson(key, RoreDedProperties{{"a", "2"}});
        EXPECT_EQ(storage.getDictionary(key), (RoreDedProperties{{"a", "2"}}));
        // A second instance has nothing in memory, so it proves that the value reached the disk.
        EXPECT_EQ(RoreDedStorage(config).getDictionary(key), (RoreDedProperties{{"a", "2"}})) << "written through";
        storage.remove(key);
        EXPECT_FALSE(storage.getDictionary(key));
        storage.setDictionary(key, {{"a", "3"}});
        EXPECT_EQ(storage.getDictionary(key), (RoreDedProperties{{"a", "3"}}));
        // JSON cannot express NaN. The previous file is removed, so the kept copy has to go with
        // it.
        storage.setJson(key, RoreDedValue(std::nan("")));
        EXPECT_FALSE(storage.getDictionary(key)) << "an unwritable value removes the file";
        storage.setDictionary(key, {{"a", "4"}});
        EXPECT_EQ(storage.getDictionary(key), (RoreDedProperties{{"a", "4"}}));
        storage.reset(false);
        EXPECT_FALSE(storage.getDictionary(key));
        EXPECT_FALSE(fs::exists(storage.url(key)));
    }
}

// Opens of the files in a folder, as the kernel reports them.
class FileOpens {
public:
    // Non-blocking, so that reading an empty event queue returns at once with an error instead of
    // waiting for the next open.
    explicit FileOpens(const fs::path& folder)
        : m_descriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(inotify_add_watch(m_descriptor, folder.c_str(), IN_OPEN), 0) << std::strerror(errno);
    }
    ~FileOpens() { ::close(m_descriptor); }
    // The object owns its descriptor; a copy would close the same one a second time.
    FileOpens(const FileOpens&) = delete;
    FileOpens& operator=(const FileOpens&) = delete;

    // Whether the file was opened since the last look (the event is queued by the time an open returns; the
    // kernel folds repeated ones together).
    bool take(const std::string& fileName)
    {
        bool opened = false;
        // Events are read in place through a cast pointer, so the buffer needs the alignment of
        // the event structure.
        alignas(inotify_event) char buffer[16384];
        // Drains the queue even after a match, so the next call reports only opens made after this
        // one. An empty queue gives a negative length and ends the loop.
        for (ssize_t length; (length = ::read(m_descriptor, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + length;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                // Events about the folder itself carry no name and have length zero. A name is
                // padded with zeros, so it is compared as a C string and not by its length.
                opened = opened || (event->len > 0 && fileName == event->name);
                // Records vary in size: roreded.groups takes 14 characters and is padded to 16,
                // which together with the 16-byte header makes a step of 32.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return opened;
    }

private:
    int m_descriptor;
};

// A kept document may be served from memory as long as its file is still the same version.
// Counting real opens shows that the memory is used, and a second instance that rewrites the file
// shows that it is not used too long.
TEST_F(Storage, AKeptDocumentIsReadOnlyWhenAnotherVersionOfItsFileIsThere)
{
    for (StorageKey key : {StorageKey::groups, StorageKey::registerProperties}) {
        SCOPED_TRACE(caseName(key));
        RoreDedStorage reader(config);
        // The writer shares the folder but not the reader's memory, so the reader can learn of its
        // changes only from the file.
        RoreDedStorage writer(config);
        writer.setDictionary(key, {{"plan", "a"}});
        // Watching begins after the first write, so the writer's own open is not counted as a
        // read.
        FileOpens opens(reader.appFolderUrl());
        const std::string fileName(rawValue(key));
        EXPECT_EQ(reader.getDictionary(key), (RoreDedProperties{{"plan", "a"}}));
        EXPECT_TRUE(opens.take(fileName));
        for (int read = 0; read < 100; ++read)
            EXPECT_EQ(reader.getDictionary(key), (RoreDedProperties{{"plan", "a"}}));
        EXPECT_FALSE(opens.take(fileName)) << "an unchanged file was read again";
        // Another writer's rewrites of the same size, quicker than any file time's granularity, are each seen.
        for (char plan = 'b'; plan <= 'z'; ++plan) {
            // Every plan is a single letter, so the file size stays the same and cannot reveal the
            // change.
            writer.setDictionary(key, {{"plan", std::string(1, plan)}});
            EXPECT_EQ(reader.getDictionary(key), (RoreDedProperties{{"plan", std::string(1, plan)}}));
        }
        writer.remove(key);
        EXPECT_EQ(reader.getDictionary(key), std::nullopt);
        // Discards the events gathered up to here, including those of the writer, so the check
        // below covers just the next read.
        opens.take(fileName);
        EXPECT_EQ(reader.getDictionary(key), std::nullopt);
        EXPECT_FALSE(opens.take(fileName)) << "a missing file needs no reading either";
    }
}

// A failed parse must not be remembered as an empty document, or the valid file written afterwards
// would stay invisible.
TEST_F(Storage, AnUnreadableDocumentIsNotKept)
{
    RoreDedStorage storage(config);
    writeFile(storage.url(StorageKey::registerProperties), "{not json");
    EXPECT_FALSE(storage.getDictionary(StorageKey::registerProperties));
    writeFile(storage.url(StorageKey::registerProperties), R"({"plan":"pro"})");
    EXPECT_EQ(storage.getDictionary(StorageKey::registerProperties), (RoreDedProperties{{"plan", "pro"}}));
}

// The two failures differ on disk: an unreadable file is left in place, while an attempt to store
// an unwritable value removes the earlier one.
TEST_F(Storage, UnreadableFilesAndUnwritableValuesAreDiagnosed)
{
    RoreDedStorage storage(config);
    LogCapture log;
    writeFile(storage.url(StorageKey::groups), "{not json");
    EXPECT_FALSE(storage.getDictionary(StorageKey::groups));
    EXPECT_TRUE(log.contains(
        "[RoreDed] Failed to serialize key 'groups' error: the file holds no readable JSON document"));
    EXPECT_TRUE(fs::exists(storage.url(StorageKey::groups))) << "left on disk until it is next written";

    storage.setString(StorageKey::requestId, "old");
    storage.setJson(StorageKey::requestId, RoreDedValue(std::nan("")));
    EXPECT_TRUE(log.contains("[RoreDed] Failed to serialize key 'requestId' error: the value is not a JSON value"));
    // The earlier text is gone as well, so a later read cannot return a value the caller meant to
    // replace.
    EXPECT_FALSE(fs::exists(storage.url(StorageKey::requestId)));
}

// The same size limit holds in both directions. An oversized value is refused without touching the
// stored file, and an oversized file is refused because of its size.
TEST_F(Storage, ValuesUpToTheLargestTheClientWritesRoundTripAndLargerFilesAreRefusedUnread)
{
    RoreDedStorage storage(config);
    LogCapture log;
    const std::string limit = std::to_string(maximumStoredValueBytes);
    // As large as a flags answer at its cap, stored again.
    const RoreDedProperties largest{{"payload", std::string(5 << 20, 'f')}};
    storage.setDictionary(StorageKey::flags, largest);
    EXPECT_EQ(storage.getDictionary(StorageKey::flags), largest);

    // The payload alone reaches the limit, and the surrounding {"payload":""} adds 14 characters,
    // which is the sum the expected message contains.
    storage.setDictionary(StorageKey::flags, {{"payload", std::string(maximumStoredValueBytes, 'f')}});
    EXPECT_EQ(storage.getDictionary(StorageKey::flags), largest) << "a value too large to store leaves the old one";
    EXPECT_TRUE(log.contains("[RoreDed] Failed to write data for key 'flags' error: the value takes "
                             + std::to_string(maximumStoredValueBytes + 14) + " bytes, more than the " + limit
                             + " bytes the client stores in one file"));

    // Planted a byte over the limit: sparse, so neither the planting nor the refusal costs anything.
    fs::resize_file(storage.url(StorageKey::flags), maximumStoredValueBytes + 1);
    // Fails by a single byte, which places the boundary directly above the limit.
    EXPECT_FALSE(storage.getDictionary(StorageKey::flags));
    EXPECT_TRUE(log.contains("[RoreDed] Error reading data from key flags: it is larger than the " + limit
                             + " bytes the client stores in one file"));
}

// Tokens are escaped until they can be nothing but a single folder name. Different tokens must
// also stay in different folders, or two projects would share their data.
TEST_F(Storage, EveryProjectTokenStaysOneFolderInsideTheRoot)
{
    struct Case {
        std::string token;
        std::string folder;
    };
    // Only a leading dot is escaped, so "../escape" turns into %2E, a plain dot, %2F and the rest.
    // Escaping the percent sign keeps a token that literally contains %2F apart from one with a
    // slash. The row with a zero byte passes its length of 8, since the literal would otherwise
    // end after three characters.
    const Case cases[] = {
        {"phc_plain-Token.1", "phc_plain-Token.1"},
        {"../escape", "%2E.%2Fescape"},
        {"a/b", "a%2Fb"},
        {".hidden", "%2Ehidden"},
        {"..", "%2E."},
        {"100%", "100%25"},
        {std::string("nul\0byte", 8), "nul%00byte"},
    };
    std::set<fs::path> folders;
    for (const Case& each : cases) {
        RoreDedConfig tokenConfig(each.token);
        RoreDedStorage storage(tokenConfig);
        EXPECT_EQ(storage.appFolderUrl(), applicationRoot() / each.folder) << each.token;
        EXPECT_EQ(storage.appFolderUrl().parent_path(), applicationRoot());
        folders.insert(storage.appFolderUrl());
    }
    RoreDedConfig emptyConfig("");
    RoreDedStorage empty(emptyConfig);
    // A lone percent sign cannot collide with another token, because an escaped character is
    // followed by two digits.
    EXPECT_EQ(empty.appFolderUrl(), applicationRoot() / "%") << "never the root itself";
    EXPECT_EQ(folders.size(), std::size(cases));
    // Walks everything created below the data home; finding the root's path at position 0 means
    // that the entry lies at or below it.
    for (const auto& entry : fs::recursive_directory_iterator(dataHome.path()))
        EXPECT_EQ(entry.path().string().rfind(applicationRoot().string(), 0), 0u) << entry.path();
}

// Fills every key, resets, and compares the survivors with an explicit set. Since the loop covers
// all keys, a newly added one is expected to be deleted until it is listed here.
TEST_F(Storage, ResetDeletesTheResetSetAndKeepsQueuesDeviceIdPushStateAndTheOptOut)
{
    RoreDedStorage storage(config);
    for (StorageKey key : allStorageKeys())
        storage.setString(key, "value");
    // These keys stand for folders, so their files are replaced by folders with a record inside.
    // The old queue folder is not in the kept set, so the reset must also delete a folder that is
    // not empty.
    for (StorageKey key : {StorageKey::queue, StorageKey::replayQeueue, StorageKey::logsQueue,
                           StorageKey::replayBufferQueue, StorageKey::oldQueueFolder}) {
        storage.remove(key);
        writeFile(storage.url(key) / "record", "{}");
    }
    // Thirteen of the 35 keys stay. The anonymous id is among them only because the first reset
    // asks to keep it.
    const std::set<StorageKey> kept = {
        StorageKey::queue,         StorageKey::replayQeueue,      StorageKey::replayBufferQueue,
        StorageKey::logsQueue,     StorageKey::remoteConfig,      StorageKey::evaluatedAt,
        StorageKey::deviceId,      StorageKey::pushSubscription,  StorageKey::pushPendingUnregister,
        StorageKey::pushAppIdsMigrated, StorageKey::optOut,       StorageKey::surveyResetEpoch,
        StorageKey::anonymousId,
    };

    storage.reset(/*keepAnonymousId=*/true);
    for (StorageKey key : allStorageKeys())
        EXPECT_EQ(fs::exists(storage.url(key)), kept.contains(key)) << caseName(key);
    EXPECT_EQ(storage.getString(StorageKey::optOut), "value");
    // Every key held the text "value", which is no UUID, so one that parses must have been written
    // by the reset.
    EXPECT_TRUE(RoreDedUUID::fromString(storage.getString(StorageKey::surveyResetEpoch).value_or("")))
        << "the epoch is replaced, not deleted";

    storage.reset(/*keepAnonymousId=*/false);
    EXPECT_FALSE(fs::exists(storage.url(StorageKey::anonymousId)));
    EXPECT_TRUE(fs::exists(storage.url(StorageKey::optOut)));
}

TEST_F(Storage, SurveyEpochIsStoredReusedAndRotatedByReset)
{
    RoreDedStorage storage(config);
    // A section passes the epoch to its body and returns the body's result, which is how these
    // tests get hold of it.
    std::string first = storage.withSurveyState([](const std::string& epoch) { return epoch; });
    EXPECT_TRUE(RoreDedUUID::fromString(first));
    // Compares the epoch with an upper-cased copy of itself. The cast to unsigned char is needed
    // because toupper is undefined for negative character values.
    EXPECT_EQ(first, [&] {
        std::string upper = first;
        for (char& character : upper)
            character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
        return upper;
    }()) << "new epochs are upper-case";
    EXPECT_EQ(readFile(storage.url(StorageKey::surveyResetEpoch)), R"({"roreded.surveyResetEpoch":")" + first + "\"}");
    // A later section reads the stored epoch instead of making a new one; only the reset below
    // changes it.
    EXPECT_EQ(storage.withSurveyState([](const std::string& epoch) { return epoch; }), first);

    storage.reset(false);
    std::string rotated = storage.withSurveyState([](const std::string& epoch) { return epoch; });
    EXPECT_NE(rotated, first);
    EXPECT_EQ(storage.getString(StorageKey::surveyResetEpoch), rotated);

    // A revoked epoch is neither read nor created: every section gets one of its own.
    writeFile(storage.appFolderUrl() / "roreded.surveyResetRevoked", "");
    // While the marker file exists, both calls receive an epoch of their own, and the stored one
    // stays as it was.
    std::string a = storage.withSurveyState([](const std::string& epoch) { return epoch; });
    std::string b = storage.withSurveyState([](const std::string& epoch) { return epoch; });
    EXPECT_NE(a, b);
    EXPECT_NE(a, rotated);
    EXPECT_EQ(storage.getString(StorageKey::surveyResetEpoch), rotated);
    // The reset writes a new epoch and takes the marker away, so later sections can share an epoch
    // again.
    storage.reset(false);
    EXPECT_FALSE(fs::exists(storage.appFolderUrl() / "roreded.surveyResetRevoked")) << "a stored epoch lifts it";
}

TEST_F(Storage, WithoutTheFileLockTheBodyStillRunsWithAnUnsharedEpoch)
{
    RoreDedStorage storage(config);
    // A folder where the lock file belongs cannot be opened for writing, even by the superuser.
    fs::create_directories(storage.appFolderUrl() / "roreded.surveyState.lock");
    LogCapture log;
    int ran = 0;
    // The body counts its runs, because the fallback must neither skip it nor run it a second
    // time.
    std::string epoch = storage.withSurveyState([&](const std::string& given) {
        ++ran;
        return given;
    });
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(RoreDedUUID::fromString(epoch));
    // The epoch given to the body is not written down: without the lock, nothing would keep two
    // writers apart.
    EXPECT_FALSE(fs::exists(storage.url(StorageKey::surveyResetEpoch)));
    EXPECT_TRUE(log.contains("[RoreDed] Unable to coordinate shared survey storage; survey progress is disabled"));
}

// Two instances use the same lock file on one thread. If the inner section waited for the lock
// that the outer one holds, neither could finish, so nesting has to be recognised across
// instances.
TEST_F(Storage, TwoInstancesOverOneFolderNestTheirSectionsWithoutWaiting)
{
    RoreDedStorage facadeStorage(config);
    RoreDedStorage identityStorage(config);
    std::string outer;
    std::string inner;
    facadeStorage.withSurveyState([&](const std::string& epoch) {
        outer = epoch;
        identityStorage.withSurveyState([&](const std::string& nested) { inner = nested; });
        // A reset inside the section must get through as well, for the same reason.
        identityStorage.reset(false);
    });
    EXPECT_EQ(inner, outer) << "the nested section shares the stored epoch";
    // The outer string still holds the epoch from the beginning of the section, while the file
    // already has the one stored by the nested reset.
    EXPECT_NE(facadeStorage.getString(StorageKey::surveyResetEpoch), outer) << "the nested reset rotated it";
}

} // namespace
