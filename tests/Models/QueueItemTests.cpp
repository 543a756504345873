/*
 * Pins down the values worked out from a queue item and its status: percentage saved, file name,
 * target check, equality and the size read from disk. The arithmetic tests feed tables of sizes
 * through itemWithSizes(), with rows at the limits where rounding, sign or overflow would go
 * wrong. Status tests build each state by its factory function and read it back through accessors
 * that give null for another state.
 */
#include "Models/QueueItem.h"

#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace {

// Sets just the two sizes; a test that needs a status or a target adds it afterwards.
QueueItem itemWithSizes(int64_t original, int64_t converted)
{
    QueueItem item;
    item.originalSizeBytes = original;
    item.convertedSizeBytes = converted;
    return item;
}

} // namespace

TEST(QueueItem, SavedPercentageIsTheWholePercentageSavedAndNeverNegative)
{
    struct Case {
        int64_t original;
        int64_t converted;
        int expected;
    };
    // The fraction is cut off, not rounded: 1000 to 1 saves 99.9 % and gives 99, and 3 to 2 saves
    // 33.3 % and gives 33. Sizes of zero or less on either side give 0, which also avoids a
    // division by zero.
    const Case cases[] = {
        {0, 500, 0},        // unreadable source size
        {-5, 1, 0},
        {1000, 0, 0},       // nothing converted yet is not a 100 % saving
        {1000, -1, 0},
        {1000, 1200, 0},    // the file grew
        {1000, 1000, 0},
        {1000, 999, 0},     // 0.1 % truncates
        {1000, 1, 99},
        {1000, 250, 75},
        {3, 2, 33},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(itemWithSizes(c.original, c.converted).savedPercentage(), c.expected)
            << c.original << " -> " << c.converted;
    }
}

TEST(QueueItem, FilenameIsTheSourceFilesOwnName)
{
    QueueItem item;
    item.sourceURL = "/home/someone/Pictures/holiday/photo.heic";
    EXPECT_EQ(item.filename(), "photo.heic");
}

TEST(QueueItemStatus, EqualOnlyForTheSameStateWithEqualData)
{
    using Status = QueueItemStatus;
    EXPECT_NE(Status::processing(0, 1), Status::processing(1, 1));
    EXPECT_EQ(Status::processing(1, 1), Status::processing(1, 1));
    EXPECT_EQ(Status::failed("Disk full"), Status::failed("Disk full"));
    EXPECT_NE(Status::failed("Disk full"), Status::failed("Disk full."));
    EXPECT_NE(Status::completed("/tmp/a.png"), Status::completed("/tmp/b.png"));
    EXPECT_EQ(Status::completed("/tmp/a.png"), Status::completed("/tmp/a.png"));
    EXPECT_EQ(Status::queued(), Status::queued());
    EXPECT_NE(Status::processing(0, 1), Status::queued());
    // An empty message does not make a failure equal to a state without data; the kind of state
    // counts first.
    EXPECT_NE(Status::failed(""), Status::queued());
}

TEST(QueueItemStatus, ExposesTheDataOfItsState)
{
    const QueueItemStatus completed = QueueItemStatus::completed("/out/a.jpg");
    ASSERT_NE(completed.asCompleted(), nullptr);
    EXPECT_EQ(completed.asCompleted()->outputURL, "/out/a.jpg");
    EXPECT_EQ(completed.asFailed(), nullptr);
    EXPECT_FALSE(completed.isQueued());
    EXPECT_TRUE(QueueItemStatus::queued().isQueued());
    ASSERT_NE(QueueItemStatus::processing(0, 1).asProcessing(), nullptr);
    // The pointer leads into a temporary status, so it must be used within the same expression and
    // not kept.
    EXPECT_EQ(QueueItemStatus::processing(0, 1).asProcessing()->total, 1);
}

TEST(QueueItem, ItemsDifferingOnlyInIdAreDifferent)
{
    const auto now = std::chrono::system_clock::now();
    QueueItem first{Uuid::random(), "/p/a.png", QueueItemStatus::queued(), 10, 0, now, OutputFormat::jpg, 500};
    QueueItem second = first;
    EXPECT_EQ(first, second);
    second.id = Uuid::random();
    EXPECT_NE(first, second);
    // Starting again from first makes each comparison differ in one field alone.
    second = first;
    second.appliedTargetKB = 200;
    EXPECT_NE(first, second);
    second = first;
    second.createdAt += std::chrono::milliseconds(1);
    EXPECT_NE(first, second);
}

TEST(QueueItem, FileSizeIsReadFromDiskAndZeroWhenUnreadable)
{
    TemporaryDirectory folder;
    std::ofstream(folder / "seven.bin", std::ios::binary) << "1234567";
    EXPECT_EQ(fileSizeOrZero(folder / "seven.bin"), 7);
    EXPECT_EQ(fileSizeOrZero(folder / "missing.png"), 0);
    // A folder exists but has no file size of its own, so it gives zero like a missing file.
    EXPECT_EQ(fileSizeOrZero(folder.path()), 0);
}

TEST(QueueItem, AnOutputIsOverTargetWhenLargerThanTheTargetItAimedAt)
{
    struct Case {
        std::optional<int64_t> targetKB;
        int64_t converted;
        bool completed;
        bool over;
    };
    // The target is turned into bytes at 1024 each and must be exceeded: 200 KB is 204800 bytes,
    // so 204801 is the first size over it. The last row has a target whose byte count does not fit
    // in 64 bits, and it must still not count as exceeded.
    const Case cases[] = {
        {200, 204'800, true, false}, // exactly 200 KB of 1024 bytes meets it
        {200, 203'556, true, false},
        {200, 204'801, true, true},
        {100, 308'224, true, true},
        {std::nullopt, 308'224, true, false}, // converted at a quality: no target
        {100, 308'224, false, false},          // not completed
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), true, false},
    };
    for (const Case& c : cases) {
        QueueItem item = itemWithSizes(400'000, c.converted);
        item.conversionTargetKB = c.targetKB;
        item.status = c.completed ? QueueItemStatus::completed("/out.png") : QueueItemStatus::failed("no");
        EXPECT_EQ(item.isOverTarget(), c.over) << c.converted << " bytes";
    }
}
