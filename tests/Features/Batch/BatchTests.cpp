/*
 * Checks the parts a batch run is put together from, without running a batch: settling one
 * conversion result into an outcome, recording that outcome on a queue item, adding outcomes up
 * for the end-of-run notification, and starting and stopping worker runs. Byte sizes and pixel
 * dimensions are read from files on disk, so the tests that depend on them write real files into a
 * temporary folder first. An outcome is settled before it is recorded, and an item that has ended
 * refuses a recording, so the tests build a fresh item for each one.
 */
#include "BatchTestSupport.h"

#include "Features/Batch/BatchFileResult.h"
#include "Features/Batch/BatchTally.h"
#include "Features/Batch/BatchWorkers.h"
#include "Models/QueueItem.h"
#include "Platform/Files/FileError.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QImage>

#include <future>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Settings of a conversion at a quality: nothing is measured against a target.
const BatchConversionSettings atQuality{OutputFormat::jpg, CompressionMode::quality, 0.8f, 200, DimensionScale::original};

// Takes a path for a written output or an Error for a failure, since a ConversionResult is built
// from either.
BatchFileResult settle(const fs::path& source, const ConversionResult& result)
{
    return BatchFileResult::settle(source, result, atQuality);
}

// The format is named, so the content is PNG whatever the extension. A failed save is an EXPECT
// because ASSERT macros cannot be used in a function that returns a value. Returning the path lets
// a test write and name a file in one statement.
fs::path writeImage(const fs::path& path, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    EXPECT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
    return path;
}

// The 7 bytes and the heic format differ from the files and the jpg settings used here, so a test
// can tell a field that recording replaced from one it left alone.
QueueItem itemIn(QueueItemStatus status)
{
    QueueItem item;
    item.id = Uuid::random();
    item.sourceURL = "/pictures/a.png";
    item.status = std::move(status);
    item.originalSizeBytes = 7;
    item.appliedFormat = OutputFormat::heic;
    item.appliedTargetKB = 200;
    return item;
}

} // namespace

TEST(BatchFileResult, AWrittenFileCarriesBothSizesAndASavingThatIsNeverNegative)
{
    TemporaryDirectory folder;
    const fs::path source = folder / "a.png";
    writeBytes(source, 1000);
    writeBytes(folder / "small.jpg", 400);
    writeBytes(folder / "large.jpg", 1500);

    const BatchFileResult smaller = settle(source, folder / "small.jpg");
    ASSERT_TRUE(smaller.written());
    EXPECT_EQ(smaller.output(), folder / "small.jpg");
    EXPECT_EQ(smaller.savedBytes(), 600);
    // 1000 - 1500 would be -500; a larger output counts as no saving, so it cannot eat into what
    // other files saved.
    EXPECT_EQ(settle(source, folder / "large.jpg").savedBytes(), 0);
    EXPECT_EQ(settle(folder / "gone.png", folder / "small.jpg").savedBytes(), 0)
        << "an unreadable source size counts as 0";

    QueueItem item = itemIn(QueueItemStatus::queued());
    ASSERT_TRUE(settle(source, folder / "large.jpg").recordOn(item));
    EXPECT_EQ(item.status, QueueItemStatus::completed(folder / "large.jpg"));
    // The size measured when settling replaces the 7 the item started with.
    EXPECT_EQ(item.originalSizeBytes, 1000);
    EXPECT_EQ(item.convertedSizeBytes, 1500);
    EXPECT_EQ(item.appliedFormat, OutputFormat::heic) << "the settings it was queued with stay";
    EXPECT_EQ(item.appliedTargetKB, 200);
}

TEST(BatchFileResult, AFailureRecordsItsReadableTextAndSavesNothing)
{
    // Neither path nor output exists here, so the item's sizes must stay as they were. The
    // readable text is chosen by the error's domain and code; its own message, "No space left", is
    // not shown.
    const BatchFileResult failed = settle(
        "/pictures/a.png",
        platformfiles::Error{platformfiles::fileErrorDomain, platformfiles::fileWriteOutOfSpace, "No space left"});
    EXPECT_FALSE(failed.written());
    EXPECT_EQ(failed.savedBytes(), 0);
    QueueItem item = itemIn(QueueItemStatus::processing(0, 1));
    ASSERT_TRUE(failed.recordOn(item));
    EXPECT_EQ(item.status, QueueItemStatus::failed("Not enough disk space to save the converted file."));
    EXPECT_EQ(item.originalSizeBytes, 7);
    EXPECT_EQ(item.convertedSizeBytes, 0);
}

TEST(BatchFileResult, AnItemThatHasEndedKeepsItsOutcome)
{
    const BatchFileResult failed = settle("/pictures/a.png", platformfiles::Error{"Vemblark", 1, "unreadable"});
    const QueueItemStatus ended[] = {QueueItemStatus::completed("/pictures/a.jpg"), QueueItemStatus::failed("old")};
    for (const QueueItemStatus& status : ended) {
        QueueItem item = itemIn(status);
        // Comparing with a full copy catches a change to any compared field, not just to the
        // status.
        const QueueItem before = item;
        EXPECT_FALSE(failed.recordOn(item));
        EXPECT_EQ(item, before);
    }
}

TEST(BatchFileResult, UnderASizeTargetTheItemKeepsTheTargetAndAPictureDrawnSmaller)
{
    TemporaryDirectory folder;
    const fs::path source = writeImage(folder / "wide.png", 400, 200);
    const fs::path same = writeImage(folder / "same.png", 400, 200);
    const fs::path smaller = writeImage(folder / "smaller.png", 179, 90);
    // Mode and target are both changed: the 200 KB already in the settings has no effect while the
    // mode is quality.
    BatchConversionSettings underTarget = atQuality;
    underTarget.mode = CompressionMode::targetKB;
    underTarget.targetKB = 100;

    QueueItem item = itemIn(QueueItemStatus::queued());
    ASSERT_TRUE(BatchFileResult::settle(source, smaller, underTarget).recordOn(item));
    EXPECT_EQ(item.conversionTargetKB, 100);
    EXPECT_EQ(item.reducedPixelSize, (PixelSize{179, 90}));

    // A new item is needed, because the first one is now completed and would refuse the second
    // outcome.
    item = itemIn(QueueItemStatus::queued());
    ASSERT_TRUE(BatchFileResult::settle(source, same, underTarget).recordOn(item));
    EXPECT_EQ(item.conversionTargetKB, 100);
    EXPECT_FALSE(item.reducedPixelSize);

    // At a quality there is no target, and the picture is not measured.
    item = itemIn(QueueItemStatus::queued());
    ASSERT_TRUE(BatchFileResult::settle(source, smaller, atQuality).recordOn(item));
    EXPECT_FALSE(item.conversionTargetKB);
    EXPECT_FALSE(item.reducedPixelSize);
}

TEST(ReducedPixelSize, ComparesWithTheDimensionsTheChosenCapGives)
{
    TemporaryDirectory folder;
    const fs::path source = writeImage(folder / "large.png", 2400, 1200);
    struct Case {
        DimensionScale scale;
        int width;
        int height;
        bool reduced;
    };
    // The source is 2400 x 1200, so max1920 allows 1920 x 960 and half allows 1200 x 600. Reduced
    // outputs are 85% of that: 2040 of 2400, 1632 of 1920, 1020 of 1200. An output one pixel
    // short, 1919 x 959, still counts as full size.
    const Case cases[] = {
        {DimensionScale::original, 2400, 1200, false}, {DimensionScale::original, 2040, 1020, true},
        {DimensionScale::max1920, 1920, 960, false},   {DimensionScale::max1920, 1919, 959, false}, // rounding
        {DimensionScale::max1920, 1632, 816, true},    {DimensionScale::max1280, 1280, 640, false},
        {DimensionScale::half, 1200, 600, false},      {DimensionScale::half, 1020, 510, true},
    };
    for (const Case& c : cases) {
        const fs::path output = writeImage(folder / "out.png", c.width, c.height);
        const std::optional<PixelSize> reduced = reducedPixelSize(source, output, c.scale);
        const std::optional<PixelSize> expected
            = c.reduced ? std::optional(PixelSize{c.width, c.height}) : std::nullopt;
        EXPECT_EQ(reduced, expected) << c.width << " wide under " << rawValue(c.scale);
    }
    // Without a readable source there are no dimensions to compare with, so no reduction is
    // reported.
    EXPECT_FALSE(reducedPixelSize(folder / "missing.png", source, DimensionScale::original));
}

TEST(BatchTally, TheNotificationCountsConvertedFilesAfterARunOfMoreThanOneFile)
{
    TemporaryDirectory folder;
    writeBytes(folder / "a.png", 1000);
    writeBytes(folder / "a.jpg", 250);
    const BatchFileResult written = settle(folder / "a.png", folder / "a.jpg");
    const BatchFileResult failed = settle(folder / "b.png", platformfiles::Error{"Vemblark", 2, "no pixels"});

    struct Case {
        std::size_t filesInRun;
        int writtenFiles;
        std::vector<Notification> expected;
    };
    // Each written file saves 1000 - 250 = 750 bytes, so two save 1500. The run's file count is
    // passed in separately from the outcomes counted, and it decides whether a summary is due.
    const Case cases[] = {
        {1, 1, {}},            // a single file needs no summary
        {2, 0, {}},            // nothing converted is no success
        {2, 1, {{1, 750}}},
        {3, 2, {{2, 1500}}},
    };
    for (const Case& c : cases) {
        BatchTally tally;
        for (int file = 0; file < c.writtenFiles; ++file) {
            tally.countOutcome(written);
            tally.addSaving(written);
        }
        // The failure is counted last, so the last output must survive a later file that wrote
        // nothing.
        tally.countOutcome(failed);
        tally.addSaving(failed);
        std::vector<Notification> posted;
        tally.notifyEnd(c.filesInRun, [&](int64_t count, int64_t saved) { posted.push_back({count, saved}); });
        EXPECT_EQ(posted, c.expected) << c.filesInRun << " files, " << c.writtenFiles << " written";
        if (c.writtenFiles > 0)
            EXPECT_EQ(tally.lastOutput(), folder / "a.jpg");
        else
            EXPECT_FALSE(tally.lastOutput());
    }
}

TEST(BatchWorkers, QuittingStopsNewRunsAndWaitsForTheRunningOnes)
{
    BatchWorkers workers;
    std::promise<void> release;
    // A shared future can be copied, which keeps the work that captures it copyable too.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    ASSERT_TRUE(workers.start([released, &started] {
        started.set_value();
        released.wait();
    }));
    // Waiting until the work has really begun makes the count of 1 and the timeout below certain
    // rather than a matter of timing.
    started.get_future().wait();
    EXPECT_EQ(workers.running(), 1u);
    EXPECT_FALSE(workers.stopRequested());

    // A wait that times out does not withdraw the stop request: new runs stay refused afterwards.
    EXPECT_FALSE(workers.stopAndWait(20ms)) << "the run is still converting";
    EXPECT_TRUE(workers.stopRequested());
    EXPECT_FALSE(workers.start([] { ADD_FAILURE() << "no run starts while quitting"; }));

    release.set_value();
    EXPECT_TRUE(workers.waitUntilIdle(10s));
    EXPECT_EQ(workers.running(), 0u);
}

TEST(BatchWorkers, ARunsWorkIsDestroyedBeforeItCountsAsEnded)
{
    BatchWorkers workers;
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    // Moving the pointer in leaves the work as its sole owner, so the weak pointer expires exactly
    // when the work is destroyed. Were the run counted as ended first, a waiting owner could be
    // torn down while the work still held its things.
    ASSERT_TRUE(workers.start([owned = std::move(owned)] {}));
    ASSERT_TRUE(workers.waitUntilIdle(10s));
    EXPECT_TRUE(watch.expired()) << "a run holds nothing of its owner once the wait returns";
}
