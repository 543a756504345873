#include "Services/HandedOverFiles.h"
#include "Services/HandedOverFilesScan.h"

#include "Platform/Desktop/ManualMainQueue.h"

#include "Support/ChildProgram.h"
#include "Support/OtherUser.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

constexpr std::string_view pngStart("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
constexpr std::string_view jpegStart("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);

} // namespace

TEST(HandedOverFiles, AFolderBecomesTheImagesDirectlyInsideItAndFilesStayAsTheyAre)
{
    TemporaryDirectory folder;
    const fs::path holiday = folder / "Holiday";
    fs::create_directories(holiday / "Later");
    write(holiday / "b.photo", jpegStart); // recognised by its content, not its name
    write(holiday / "a.png", pngStart);
    write(holiday / "notes.png", "not an image");
    write(holiday / "Later" / "c.png", pngStart);
    write(folder / "notes.txt", "a file handed over on its own is kept");

    const HandedOverFiles taken = takeHandedOverFiles({folder / "notes.txt", holiday});
    EXPECT_EQ(taken.files, (std::vector<fs::path>{folder / "notes.txt", holiday / "a.png", holiday / "b.photo"}));
    EXPECT_TRUE(taken.refusedFolders.empty());
    EXPECT_TRUE(taken.refusalMessage().isEmpty());
}

TEST(HandedOverFiles, AFolderWithoutImagesIsRefusedWithAMessageNamingIt)
{
    TemporaryDirectory folder;
    fs::create_directories(folder / "Empty");
    fs::create_directories(folder / "Texts" / "Deeper");
    write(folder / "Texts" / "readme.txt", "text");
    write(folder / "Texts" / "Deeper" / "a.png", pngStart);
    write(folder / "a.png", pngStart);

    const HandedOverFiles taken = takeHandedOverFiles({folder / "Empty", folder / "a.png", folder / "Texts/"});
    EXPECT_EQ(taken.files, std::vector<fs::path>{folder / "a.png"});
    EXPECT_EQ(taken.refusedFolders, (std::vector<fs::path>{folder / "Empty", folder / "Texts/"}));
    EXPECT_EQ(taken.refusalMessage().toStdString(), "No images found directly inside \"Empty\", \"Texts\".");
}

// An entry that becomes a named pipe between the folder's listing and its reading (here: every picture not yet
// read, once the first has been) is passed over instead of holding the scan for good. The scan runs in a child
// with a watchdog; the number of pictures it found is its exit status.
TEST(HandedOverFiles, AnEntrySwappedForANamedPipeDuringTheScanIsPassedOver)
{
    TemporaryDirectory folder;
    const fs::path album = folder / "Album";
    fs::create_directories(album);
    const std::vector<fs::path> pictures{album / "a.png", album / "b.png", album / "c.png"};
    for (const fs::path& picture : pictures)
        write(picture, pngStart);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool swapped = false;
        const HandedOverFiles taken = takeHandedOverFiles({album}, [&] {
            if (std::exchange(swapped, true))
                return;
            for (const fs::path& picture : pictures) {
                fs::remove(picture);
                ::mkfifo(picture.c_str(), 0600);
            }
        });
        _exit(static_cast<int>(taken.files.size()));
    }
    const std::optional<int> status = waitStatusWithin(child, std::chrono::seconds(10));
    ASSERT_TRUE(status) << "the scan was still waiting on a named pipe after 10 s";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1) << "the picture read before the swap, and no pipe";
}

// In a folder others can write, a link that another user placed there is left out of the scan, as its conversion
// would refuse it; the user's own links are kept.
TEST(HandedOverFiles, AFolderScanLeavesOutALinkThatAnotherUserPlacedThere)
{
    const std::optional<uid_t> other = otherUser();
    if (!other)
        GTEST_SKIP() << "cannot act as another user here";
    TemporaryDirectory folder;
    const fs::path picture = folder / "private.png";
    write(picture, pngStart);
    const fs::path shared = folder / "Shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    write(shared / "a.png", pngStart);
    fs::create_symlink(picture, shared / "holiday.png");
    ASSERT_EQ(::lchown((shared / "holiday.png").c_str(), *other, groupOf(*other)), 0);
    fs::create_symlink(picture, shared / "mine.png");

    EXPECT_EQ(takeHandedOverFiles({shared}).files, (std::vector<fs::path>{shared / "a.png", shared / "mine.png"}));
}

// Links that are not followed are left out of a folder and told, so that a folder queued whole is never cut short in
// silence: in a folder of another user's, their links to the user's private picture (followed, their copies would
// land where they read them); in the user's folder everyone writes, another user's link. A folder that had nothing
// else is told by its left-out links, not as one without images.
TEST(HandedOverFiles, LinksLeftOutOfAFolderAreCountedInTheMessage)
{
    const std::optional<uid_t> other = otherUser();
    if (!other)
        GTEST_SKIP() << "cannot act as another user here";
    TemporaryDirectory folder;
    const fs::path picture = folder / "home" / "private.png";
    fs::create_directories(picture.parent_path());
    ASSERT_EQ(::chmod(picture.parent_path().c_str(), 0700), 0);
    write(picture, pngStart);
    const fs::path theirs = folder / "Shared";
    const fs::path mine = folder / "Drop";
    for (const fs::path& shared : {theirs, mine}) {
        fs::create_directories(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    }
    ASSERT_EQ(::chown(theirs.c_str(), *other, groupOf(*other)), 0);
    write(theirs / "a.png", pngStart);
    fs::create_symlink(picture, theirs / "mine.png");
    for (const fs::path& link : {theirs / "trip.png", theirs / "beach.png", mine / "holiday.png"}) {
        fs::create_symlink(picture, link);
        ASSERT_EQ(::lchown(link.c_str(), *other, groupOf(*other)), 0);
    }

    const HandedOverFiles taken = takeHandedOverFiles({theirs, mine});
    EXPECT_EQ(taken.files, (std::vector<fs::path>{theirs / "a.png", theirs / "mine.png"}));
    EXPECT_EQ(taken.refusalMessage().toStdString(),
              "2 links in \"Shared\" were left out: another user placed them, and a copy could reveal the files they "
              "lead to.\n1 link in \"Drop\" was left out: another user placed it, and a copy could reveal the file it "
              "leads to.");
}

// Every link on the way to a handed-over folder or file is held to the rule that a folder's scan holds its links to.
// In a folder of another user's, their link "dirlink" to the user's private folder is left out and told, whether the
// folder is handed over through it or files in it are (a link counted once); the user's own link beside it, and
// another user's link in the user's own folder that no one else writes, are followed.
TEST(HandedOverFiles, ALinkOnTheWayToAHandedOverFolderOrFileIsHeldToTheLinkRule)
{
    const std::optional<uid_t> other = otherUser();
    if (!other)
        GTEST_SKIP() << "cannot act as another user here";
    TemporaryDirectory folder;
    const fs::path home = folder / "home";
    const fs::path theirs = folder / "theirs";
    const fs::path mine = folder / "mine";
    for (const fs::path& made : {home, theirs, mine})
        fs::create_directories(made);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    write(home / "photo.png", pngStart);
    write(home / "trip.png", pngStart);
    ASSERT_EQ(::chown(theirs.c_str(), *other, groupOf(*other)), 0);
    fs::create_symlink(home, theirs / "dirlink");
    fs::create_symlink(home, theirs / "own");
    fs::create_symlink(home, mine / "given");
    for (const fs::path& link : {theirs / "dirlink", mine / "given"})
        ASSERT_EQ(::lchown(link.c_str(), *other, groupOf(*other)), 0);

    const std::string leftOut = "1 link in \"theirs\" was left out: another user placed it, and a copy could reveal "
                                "the file it leads to.";
    const struct {
        std::vector<fs::path> handedOver;
        std::vector<fs::path> files;
        std::string message;
    } cases[] = {
        {{theirs / "dirlink"}, {}, leftOut},
        {{theirs / "dirlink/"}, {}, leftOut},
        {{theirs / "dirlink" / "photo.png"}, {}, leftOut},
        {{theirs / "dirlink" / "photo.png", theirs / "dirlink" / "trip.png"}, {}, leftOut},
        {{theirs / "own"}, {theirs / "own" / "photo.png", theirs / "own" / "trip.png"}, ""},
        {{theirs / "own" / "photo.png"}, {theirs / "own" / "photo.png"}, ""},
        {{mine / "given"}, {mine / "given" / "photo.png", mine / "given" / "trip.png"}, ""},
        {{mine / "given" / "photo.png"}, {mine / "given" / "photo.png"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handedOver.back());
        const HandedOverFiles taken = takeHandedOverFiles(c.handedOver);
        EXPECT_EQ(taken.files, c.files);
        EXPECT_EQ(taken.refusalMessage().toStdString(), c.message);
    }
}

// A folder is read off the GUI thread: the scan is done while the main thread only waits, and its result, in name
// order, reaches the main thread through its queue, after progress told while it went on.
TEST(HandedOverFilesScan, AFolderIsScannedOffTheMainThreadAndArrivesInNameOrderAfterItsProgress)
{
    TemporaryDirectory folder;
    const fs::path album = folder / "Album";
    fs::create_directories(album);
    std::vector<fs::path> expected;
    for (int i = 0; i < 30; ++i) {
        // Made out of name order, so that the folder's own order is not the answer by chance.
        const int number = (i * 7) % 30;
        write(album / ("photo-" + std::to_string(100 + number) + ".png"), pngStart);
    }
    for (int number = 0; number < 30; ++number)
        expected.push_back(album / ("photo-" + std::to_string(100 + number) + ".png"));
    write(album / "notes.txt", "text");

    ManualMainQueue mainQueue;
    std::optional<HandedOverFiles> taken;
    std::vector<std::size_t> progress;
    HandedOverFilesScan::start(
        {album}, mainQueue, [&](HandedOverFiles files) { taken = std::move(files); },
        [&](std::size_t examined) {
            EXPECT_FALSE(taken) << "progress comes before the result";
            progress.push_back(examined);
        },
        std::chrono::milliseconds(0));
    EXPECT_FALSE(taken) << "nothing is delivered before the main thread runs its queue";
    // Without the main thread doing anything but wait, the whole folder is read: the result is waiting to run.
    ASSERT_TRUE(mainQueue.waitUntilPending(32, std::chrono::seconds(10)));
    mainQueue.runPending();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->files, expected);
    EXPECT_EQ(progress.size(), 31u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 31u);
}

TEST(HandedOverFilesScan, FilesWithoutAFolderAreTakenAtOnce)
{
    TemporaryDirectory folder;
    write(folder / "a.png", pngStart);
    ManualMainQueue mainQueue;
    std::optional<HandedOverFiles> taken;
    HandedOverFilesScan::start({folder / "a.png", folder / "missing.jpg"}, mainQueue,
                               [&](HandedOverFiles files) { taken = std::move(files); });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->files, (std::vector<fs::path>{folder / "a.png", folder / "missing.jpg"}));
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
}
