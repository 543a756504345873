#include "Services/HandedOverFiles.h"
#include "Services/HandedOverFilesScan.h"

#include "Platform/Desktop/ManualMainQueue.h"

#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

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
