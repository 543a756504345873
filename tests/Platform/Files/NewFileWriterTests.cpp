/*
 * Checks that new files are written without ever replacing what is already there, and that
 * failures come back as the right error. Most tests split a path into an open folder and a file
 * name, write through them, then read back the contents and list the folder, so that a leftover
 * temporary file would show. Others hold a pending file open before committing it, or ask
 * beforehand whether a folder would take a file. Error cases use real system conditions: a removed
 * folder, the kernel's attribute file system, a full device and tiny mounted volumes. The volume
 * tests skip themselves where such a mount is not possible.
 */
#include "Platform/Files/NewFileWriter.h"

#include "Platform/Files/LinkRule.h"

#include "Support/SmallVolume.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The writer takes raw bytes, while the tests compare text; this converts one to the other without
// a terminating zero.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The folder of `path`, held open as the engine holds the folder of its source.
platformfiles::OpenFolder folderOf(const fs::path& path)
{
    platformfiles::FolderWalk walk = platformfiles::walkToFolder(path.parent_path());
    // An ASSERT cannot be used in a function that returns a value, so a failed walk is recorded
    // here and the next line still returns a folder object, with -1 as its descriptor.
    EXPECT_TRUE(walk.folder) << path;
    return walk.folder ? std::move(*walk.folder) : platformfiles::OpenFolder(-1, path.parent_path());
}

// Opens the parent folder anew on each call, so a test that needs the folder removed after it was
// opened must call `writeNewFile` itself.
platformfiles::Result<fs::path> writeNewFileAt(const fs::path& path, std::span<const uint8_t> bytes)
{
    return platformfiles::writeNewFile(folderOf(path), path.filename().string(), bytes);
}

std::string contentsOf(const fs::path& path)
{
    // Binary mode and raw buffer iterators keep every byte, whitespace included. A file that
    // cannot be opened reads as an empty string, so comparing with expected text also catches a
    // missing file.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> namesIn(const fs::path& folder)
{
    // Hidden entries are listed too, so a temporary file with a leading dot would be noticed. The
    // set makes comparisons independent of the order in which the folder is read.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The result of one write on a small volume. `code` and `entriesLeft` mean something only when
// `available` is true.
struct SmallVolumeOutcome {
    bool available = false; // false when this machine does not let the test mount a file system of its own
    int64_t code = 0;
    std::size_t entriesLeft = 0;
};

// Writes `byteCount` bytes to a new file on a 16 KB volume and reports the error code (0 for success) and how
// many entries the volume holds afterwards.
SmallVolumeOutcome writeToSmallVolume(const fs::path& mountPoint, bool readOnly, std::size_t byteCount)
{
    // The callback hands its findings back as text, the error code and then the entry count: "0 1"
    // means the write succeeded and one entry is on the volume.
    const std::optional<std::string> report = runWithSmallVolume(mountPoint, 16, readOnly, [] {}, [&] {
        // The temporary vector lives until the end of this statement, which matters because the
        // span passed on only views its bytes.
        auto result = writeNewFileAt(mountPoint / "photo.jpg", std::vector<uint8_t>(byteCount, 1));
        return std::to_string(result ? 0 : result.error().code) + " " + std::to_string(namesIn(mountPoint).size());
    });
    SmallVolumeOutcome outcome;
    // Without a report `available` stays false, and the caller skips instead of failing.
    if (!report)
        return outcome;
    outcome.available = true;
    std::istringstream(*report) >> outcome.code >> outcome.entriesLeft;
    return outcome;
}

} // namespace

TEST(NewFileWriter, WritesTheBytesUnderThePreferredNameWhenItIsFree)
{
    TemporaryDirectory folder;
    auto result = writeNewFileAt(folder / "photo.jpg", bytesOf("picture"));
    ASSERT_TRUE(result) << result.error().localizedDescription;
    EXPECT_EQ(result.value(), folder / "photo.jpg");
    EXPECT_EQ(contentsOf(result.value()), "picture");
    // Listing the whole folder, not just looking for the photo, shows that no temporary file stays
    // beside it.
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"photo.jpg"}));
}

TEST(NewFileWriter, WritesAnEmptyBufferAsAnEmptyFile)
{
    TemporaryDirectory folder;
    // The empty braces become a span of no bytes, which must still produce a file.
    auto result = writeNewFileAt(folder / "empty.bmp", {});
    ASSERT_TRUE(result);
    EXPECT_EQ(fs::file_size(result.value()), 0u);
}

TEST(NewFileWriter, NeverReplacesAnExistingFileButTakesTheNextFreeNumber)
{
    TemporaryDirectory folder;
    std::ofstream(folder / "photo.jpg") << "older photo";
    std::ofstream(folder / "photo 2.jpg") << "second photo";

    auto result = writeNewFileAt(folder / "photo.jpg", bytesOf("new"));
    ASSERT_TRUE(result);
    // "photo.jpg" and "photo 2.jpg" are taken, so the third attempt is the first free one. The
    // checks below make sure both older files keep their contents.
    EXPECT_EQ(result.value(), folder / "photo 3.jpg");
    EXPECT_EQ(contentsOf(folder / "photo.jpg"), "older photo");
    EXPECT_EQ(contentsOf(folder / "photo 2.jpg"), "second photo");
    EXPECT_EQ(contentsOf(folder / "photo 3.jpg"), "new");
    EXPECT_EQ(namesIn(folder.path()).size(), 3u);
}

TEST(NewFileWriter, WritesANameAsLongAsTheFileSystemAllows)
{
    TemporaryDirectory folder;
    // 251 letters plus the four characters of ".jpg" make 255, the longest name common Linux file
    // systems accept. A temporary name made by lengthening this one would not fit.
    const std::string longest = std::string(255 - 4, 'a') + ".jpg";
    auto result = writeNewFileAt(folder / longest, bytesOf("long"));
    ASSERT_TRUE(result) << result.error().localizedDescription;
    EXPECT_EQ(result.value(), folder / longest);
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{longest}));
}

TEST(NewFileWriter, TreatsAFolderStandingAtThePreferredNameAsTaken)
{
    TemporaryDirectory folder;
    // A folder blocks the name just as a file does, so the write must move on to number 2 instead
    // of failing.
    fs::create_directory(folder / "scan.tiff");
    auto result = writeNewFileAt(folder / "scan.tiff", bytesOf("tiff"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value(), folder / "scan 2.tiff");
}

TEST(NewFileWriter, NumbersCandidatesBeforeTheExtension)
{
    struct Case {
        const char* preferred;
        int attempt;
        const char* expected;
    };
    // Attempt 1 leaves the name as it is, so numbering starts at 2. Only the last extension is
    // split off: "my.holiday.heic" becomes "my.holiday 2.heic". A name without an extension gets
    // the number at its end.
    const Case cases[] = {
        {"/a/photo.jpg", 1, "/a/photo.jpg"},
        {"/a/photo.jpg", 2, "/a/photo 2.jpg"},
        {"/a/photo.jpg", 17, "/a/photo 17.jpg"},
        {"/a/photo_converted.png", 3, "/a/photo_converted 3.png"},
        {"/a/scan", 2, "/a/scan 2"},
        {"/a/my.holiday.heic", 2, "/a/my.holiday 2.heic"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platformfiles::numberedCandidate(c.preferred, c.attempt), fs::path(c.expected))
            << c.preferred << " " << c.attempt;
}

TEST(NewFileWriter, GivesEachOfManyRacingWritersItsOwnFile)
{
    TemporaryDirectory folder;
    constexpr int writerCount = 8;
    std::vector<std::thread> writers;
    // Sized before the threads start, so each thread assigns its own element and needs no lock.
    // Growing the vector from the threads would be a data race.
    std::vector<fs::path> written(writerCount);
    for (int i = 0; i < writerCount; ++i) {
        // `i` is captured by value because the loop changes it while the threads run.
        writers.emplace_back([&, i] {
            auto result = writeNewFileAt(folder / "photo.jpg", bytesOf("writer " + std::to_string(i)));
            if (result)
                written[i] = result.value();
        });
    }
    // All threads must have ended before `written` is read.
    for (auto& writer : writers)
        writer.join();

    // Both checks are needed. If two writers shared a path, the set would be smaller than eight; a
    // single failed writer leaves one empty path, which still counts as distinct, and only the
    // contents check below catches it.
    std::set<fs::path> distinct(written.begin(), written.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(writerCount));
    for (int i = 0; i < writerCount; ++i)
        EXPECT_EQ(contentsOf(written[i]), "writer " + std::to_string(i));
    EXPECT_EQ(namesIn(folder.path()).size(), static_cast<std::size_t>(writerCount)) << "no temporary file is left";
}

TEST(NewFileWriter, GivesTheUsersUsualPermissionsToTheNewFile)
{
    TemporaryDirectory folder;
    // The mask can be read only by setting it, so it is set and put back at once.
    mode_t mask = ::umask(022);
    ::umask(mask);
    auto result = writeNewFileAt(folder / "photo.png", bytesOf("png"));
    ASSERT_TRUE(result);
    struct stat status {};
    ASSERT_EQ(::stat(result.value().c_str(), &status), 0);
    // With a mask of 022 this expects 0666 & ~022 = 0644. A file left with the owner-only 0600
    // that temporary files often get would fail.
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

// The folder held open is removed before the file is written.
TEST(NewFileWriter, ReportsAMissingFolderAsNoSuchFile)
{
    TemporaryDirectory folder;
    fs::create_directory(folder / "gone");
    // The folder is opened first and removed afterwards. In the other order the walk to it would
    // fail, and the write would never be reached.
    const platformfiles::OpenFolder gone = folderOf(folder / "gone" / "photo.jpg");
    fs::remove(folder / "gone");
    auto result = platformfiles::writeNewFile(gone, "photo.jpg", bytesOf("x"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, platformfiles::fileErrorDomain);
    EXPECT_EQ(result.error().code, platformfiles::fileNoSuchFile);
    EXPECT_NE(result.error().localizedDescription.find("\"photo.jpg\""), std::string::npos);
    // The writer must not bring the folder back in order to succeed.
    EXPECT_FALSE(fs::exists(folder / "gone"));
}

TEST(NewFileWriter, ReportsAFolderThatRefusesNewFilesAsNoPermission)
{
    // The kernel's own attribute file system refuses new files even to root.
    auto result = writeNewFileAt("/sys/photo.jpg", bytesOf("x"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, platformfiles::fileWriteNoPermission);
}

TEST(NewFileWriter, ReportsAFullDeviceAsOutOfSpace)
{
    // Linux lets this device be opened for writing, but every write to it fails with ENOSPC. The
    // failure therefore comes from the write itself, with no disk to fill.
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> bytes(4096, 7);
    // The bytes go to the descriptor; the path names a file that need not exist.
    std::optional<platformfiles::Error> error = platformfiles::writeAllBytes(fd, bytes, "/somewhere/photo.jpg");
    ::close(fd);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, platformfiles::fileWriteOutOfSpace);
    EXPECT_EQ(error->domain, platformfiles::fileErrorDomain);
}

TEST(NewFileWriter, MapsSystemErrorsOntoFileErrorCodes)
{
    // Several system errors share one code: EACCES and EPERM both mean no permission, ENOENT and
    // ENOTDIR both mean no such file. EIO stands for errors without a code of their own.
    const std::pair<int, int64_t> table[] = {
        {EACCES, platformfiles::fileWriteNoPermission},  {EPERM, platformfiles::fileWriteNoPermission},
        {ENOSPC, platformfiles::fileWriteOutOfSpace},    {EDQUOT, platformfiles::fileWriteOutOfSpace},
        {EROFS, platformfiles::fileWriteVolumeReadOnly}, {ENOENT, platformfiles::fileNoSuchFile},
        {ENOTDIR, platformfiles::fileNoSuchFile},        {EEXIST, platformfiles::fileWriteFileExists},
        {EIO, platformfiles::fileWriteUnknown},          {EFBIG, platformfiles::fileWriteTooLarge},
    };
    for (const auto& [errnoValue, code] : table) {
        platformfiles::Error error = platformfiles::fileWriteError(errnoValue, "/pictures/photo.jpg");
        EXPECT_EQ(error.domain, platformfiles::fileErrorDomain) << errnoValue;
        EXPECT_EQ(error.code, code) << errnoValue;
        EXPECT_NE(error.localizedDescription.find("\"photo.jpg\""), std::string::npos) << error.localizedDescription;
    }
    // For an unknown error the message must also carry the system's own description, as the code
    // alone says little.
    EXPECT_NE(platformfiles::fileWriteError(EIO, "/p/photo.jpg").localizedDescription.find("Input/output error"),
              std::string::npos);
}

TEST(PendingFile, LeavesNothingBehindWhenNeverCommitted)
{
    TemporaryDirectory folder;
    {
        // The inner block ends the life of `pending` without a commit, and its destructor has to
        // remove the temporary file. The folder is therefore listed once inside the block and once
        // after it.
        auto pending = platformfiles::PendingFile::create(folderOf(folder / "photo.heic"), "photo.heic");
        ASSERT_TRUE(pending);
        EXPECT_EQ(namesIn(folder.path()).size(), 1u) << "the temporary file exists while pending";
    }
    EXPECT_TRUE(namesIn(folder.path()).empty());
}

TEST(PendingFile, CommitsUnderTheNextFreeNameWhenThePreferredOneAppearedMeanwhile)
{
    TemporaryDirectory folder;
    auto pending = platformfiles::PendingFile::create(folderOf(folder / "photo.jpg"), "photo.jpg");
    ASSERT_TRUE(pending);
    // The name is free when the pending file is created and taken by the time it is committed. The
    // free name must therefore be settled at commit, not remembered from creation.
    std::ofstream(folder / "photo.jpg") << "someone else";
    auto result = pending.value().commit(bytesOf("mine"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value(), folder / "photo 2.jpg");
    EXPECT_EQ(contentsOf(folder / "photo.jpg"), "someone else");
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"photo.jpg", "photo 2.jpg"}));
}

TEST(NewFileWriter, ReportsAFullVolumeAsOutOfSpaceAndLeavesNothingOnIt)
{
    TemporaryDirectory folder;
    fs::create_directory(folder / "volume");
    // 64 KB cannot fit on a 16 KB volume, so the write has to fail, and what it began must be
    // cleaned up.
    const SmallVolumeOutcome outcome = writeToSmallVolume(folder / "volume", false, 64 * 1024);
    if (!outcome.available)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(outcome.code, platformfiles::fileWriteOutOfSpace);
    EXPECT_EQ(outcome.entriesLeft, 0u) << "the temporary file is removed";
}

TEST(NewFileWriter, ReportsAReadOnlyVolumeAsSuch)
{
    TemporaryDirectory folder;
    fs::create_directory(folder / "volume");
    // Ten bytes would fit easily, which leaves the read-only mount as the reason for the failure.
    const SmallVolumeOutcome outcome = writeToSmallVolume(folder / "volume", true, 10);
    if (!outcome.available)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(outcome.code, platformfiles::fileWriteVolumeReadOnly);
    EXPECT_EQ(outcome.entriesLeft, 0u);
}

TEST(NewFileWriter, WritesAFileThatFitsOnASmallVolume)
{
    TemporaryDirectory folder;
    fs::create_directory(folder / "volume");
    // The counterpart of the full volume: 1000 bytes fit, and the single entry left is the photo
    // itself.
    const SmallVolumeOutcome outcome = writeToSmallVolume(folder / "volume", false, 1000);
    if (!outcome.available)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.entriesLeft, 1u);
}

TEST(FolderCheck, FindsAWritableFolderWithoutLeavingAFileInIt)
{
    TemporaryDirectory folder;
    // An empty optional means that no error is to be expected from a write.
    EXPECT_FALSE(platformfiles::checkFolderTakesNewFile(folderOf(folder / "photo.heic"), "photo.heic").has_value());
    EXPECT_TRUE(namesIn(folder.path()).empty());
}

TEST(FolderCheck, GivesTheErrorAWriteWouldMeet)
{
    TemporaryDirectory folder;
    fs::create_directory(folder / "gone");
    const std::pair<fs::path, int64_t> table[] = {
        // Removed once held open.
        {folder / "gone" / "photo.jpg", platformfiles::fileNoSuchFile},
        // The kernel's attribute file system refuses new files even to root, and has no unnamed files either.
        {"/sys/photo.jpg", platformfiles::fileWriteNoPermission},
    };
    for (const auto& [path, code] : table) {
        // The folder must be held open before the next line removes it. On the second pass "gone"
        // no longer exists, and `fs::remove` then just returns false.
        const platformfiles::OpenFolder held = folderOf(path);
        fs::remove(folder / "gone");
        const std::optional<platformfiles::Error> error =
            platformfiles::checkFolderTakesNewFile(held, path.filename().string());
        ASSERT_TRUE(error.has_value()) << path;
        // The whole error is compared, text included, with the one a failed write would give. The
        // table holds codes, so the code is turned back into a matching errno: ENOENT for a
        // missing file, EACCES for the other row.
        EXPECT_EQ(*error, platformfiles::fileWriteError(code == platformfiles::fileNoSuchFile ? ENOENT : EACCES, path))
            << path;
    }
}
