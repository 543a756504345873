/*
 * Drives PanelBatchRunner with a scripted converter and a main queue that moves only when a test
 * pumps it, so the moments between a conversion and its result can be examined. A test creates
 * files, sets the converter's sizes, failures or hook by source path, and then starts a run;
 * results come back as steps on the main queue, and the end of the run reaches recorders in the
 * fixture. Simple cases go through runToEnd, while those that interfere midway hold their own
 * runner and pump step by step. The script must be in place before the start, since conversion may
 * begin at once.
 */
#include "Features/MenuBarPanel/PanelBatchRunner.h"

#include "BatchTestSupport.h"
#include "Features/MenuBarPanel/PanelBatchSnapshot.h"
#include "Services/NotificationManager.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Extends the batch fixture with recorders for what a panel run does at its end: reveal an output,
// report failures and signal that it finished.
class PanelBatchRunnerTest : public BatchTest {
protected:
    // The runs' last steps reach the members below, so they end before these go.
    ~PanelBatchRunnerTest() override { EXPECT_TRUE(pumpUntilIdle(m_mainQueue, m_workers)); }

    // The callbacks capture the fixture, so services made here must not be used after it is gone.
    // Runners made from separate calls still record into the same members.
    PanelBatchServices fakes()
    {
        PanelBatchServices services{fakeServices(), {}, {}};
        // Revealing has to happen on the main queue's thread, which is also why its list can be
        // filled without a lock.
        services.revealInFinder = [this](const fs::path& url) {
            EXPECT_TRUE(m_mainQueue.isMainThread());
            m_revealed.push_back(url);
        };
        services.reportFailures = [this](int64_t failedFiles, const fs::path& firstFailedFile,
                                         const std::string& firstFailure) {
            // Just the file name is kept, so expected reports do not depend on the temporary
            // folder.
            m_failureReports.push_back({failedFiles, firstFailedFile.filename().string(), firstFailure});
        };
        services.runFinished = [this] { ++m_finishedRuns; };
        return services;
    }

    // Returns after the run has ended, so the local runner can go. A failed ASSERT here leaves
    // this helper alone; the calling test carries on with its own checks.
    void runToEnd(const std::vector<fs::path>& urls)
    {
        PanelBatchRunner runner(m_store, m_mainQueue, fakes());
        // Waiting for an increase, not for a fixed count, lets a test call this more than once:
        // with one run already counted, the second call waits for two.
        const int finishedBefore = m_finishedRuns;
        runner.start(urls);
        ASSERT_TRUE(m_mainQueue.pumpUntil([&] { return m_finishedRuns > finishedBefore; }, 10s));
    }

    std::vector<fs::path> m_revealed;
    // Written on the runs' threads, read once their runs have finished.
    std::vector<FailureReport> m_failureReports;
    int m_finishedRuns = 0;
};

TEST_F(PanelBatchRunnerTest, ConvertsInListOrderAndRecordsSizesSavingsNotificationAndReveal)
{
    const fs::path a = makeFile("a.png", 1000);
    const fs::path b = makeFile("b.png", 3000);
    const fs::path c = makeFile("c.png", 500);
    // The third file grows from 500 to 800 bytes on purpose. The savings are then 600, 2000 and 0,
    // which make 2600; letting the growth count would give 2300.
    m_converter.outputSizes = {{a, 400}, {b, 1000}, {c, 800}};
    runToEnd({a, b, c});

    EXPECT_EQ(m_converter.sources(), (std::vector<fs::path>{a, b, c}));

    EXPECT_EQ(itemFor(a).status, QueueItemStatus::completed(fs::path(a).replace_extension(".out")));
    EXPECT_EQ(itemFor(a).originalSizeBytes, 1000);
    EXPECT_EQ(itemFor(a).convertedSizeBytes, 400);
    EXPECT_EQ(itemFor(a).savedPercentage(), 60);
    EXPECT_EQ(itemFor(c).convertedSizeBytes, 800) << "a file that grew still shows both sizes";
    EXPECT_EQ(itemFor(c).savedPercentage(), 0);

    const std::vector<Notification> posted = notifications();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].fileCount, 3);
    EXPECT_EQ(posted[0].savedBytes, 600 + 2000) << "the grown file adds nothing";
    // The message for this run names the count alone, although 2600 saved bytes are passed in.
    EXPECT_EQ(NotificationManager::batchCompletionBody(posted[0].fileCount, posted[0].savedBytes),
              "Successfully processed 3 files.");
    // One reveal for three outputs, and it is the last file of the list.
    EXPECT_EQ(m_revealed, std::vector<fs::path>{fs::path(c).replace_extension(".out")});
    EXPECT_TRUE(m_failureReports.empty());
}

// The run's items are taken by it from its start, so that no other run converts them as well.
TEST_F(PanelBatchRunnerTest, ItemsAreTakenAsProcessingAndEachResultIsAppliedBeforeTheNextConversion)
{
    const fs::path a = makeFile("a.png", 100);
    const fs::path b = makeFile("b.png", 100);
    PanelBatchRunner runner(m_store, m_mainQueue, fakes());
    runner.start({a, b});
    // Nothing has been pumped yet, so both items must have been marked within start itself.
    EXPECT_EQ(itemFor(a).status, QueueItemStatus::processing(0, 1));
    EXPECT_EQ(itemFor(b).status, QueueItemStatus::processing(0, 1));
    // The store's order is the reverse of the run's: b stands first here, yet a is converted
    // first.
    EXPECT_EQ(m_store.queueItems().front().sourceURL, b) << "newest first";

    // Waits for the first result step to be queued without running it. That freezes the run
    // between converting a and recording it.
    ASSERT_TRUE(m_mainQueue.waitUntilPending(1, 10s));
    EXPECT_EQ(m_converter.calls().size(), 1u) << "the second file waits for the first result step";
    // Runs the step for a alone. The conversion of b may begin from here on, but its result needs
    // a further step, so its item still shows as processing.
    ASSERT_TRUE(m_mainQueue.runNext(10s));
    EXPECT_TRUE(itemFor(a).status.asCompleted());
    EXPECT_EQ(itemFor(b).status, QueueItemStatus::processing(0, 1));
    ASSERT_TRUE(m_mainQueue.pumpUntil([&] { return m_finishedRuns == 1; }, 10s));
    EXPECT_TRUE(itemFor(b).status.asCompleted());
}

// A single success is announced by the reveal alone.
TEST_F(PanelBatchRunnerTest, ARunOfOneFilePostsNoNotificationButRevealsItsOutput)
{
    const fs::path a = makeFile("a.png", 100);
    runToEnd({a});
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(m_revealed, std::vector<fs::path>{fs::path(a).replace_extension(".out")});
}

TEST_F(PanelBatchRunnerTest, AFailedFileIsNotCountedAsProcessed)
{
    const fs::path good = makeFile("good.png", 1000);
    const fs::path bad = makeFile("bad.png", 1000);
    m_converter.outputSizes = {{good, 250}};
    // The error's own text is expected unchanged both in the item and in the failure report.
    m_converter.failures = {{bad, platformfiles::Error{"Vemblark", 2, "Could not decode image pixels from bad.png"}}};
    runToEnd({good, bad});

    EXPECT_EQ(itemFor(bad).status, QueueItemStatus::failed("Could not decode image pixels from bad.png"));
    const std::vector<Notification> posted = notifications();
    // One success is enough for a notification here because the run had two files. What silences
    // it is a run of one file, not a count of one.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].fileCount, 1) << "only the converted file is reported as processed";
    EXPECT_EQ(posted[0].savedBytes, 750);
    EXPECT_EQ(m_revealed, std::vector<fs::path>{fs::path(good).replace_extension(".out")});
    EXPECT_EQ(m_failureReports, (std::vector<FailureReport>{{1, "bad.png", "Could not decode image pixels from bad.png"}}));
}

// Unlike a single success, a single failure is reported, as there is no output to reveal that
// would show the run has ended.
TEST_F(PanelBatchRunnerTest, ARunOfOneFileThatFailedTellsTheUser)
{
    const fs::path notes = makeFile("notes.txt", 100);
    m_converter.failures = {{notes, platformfiles::Error{"Vemblark", 1, "Failed to read image at notes.txt"}}};
    runToEnd({notes});
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(m_revealed.empty());
    EXPECT_EQ(m_failureReports, (std::vector<FailureReport>{{1, "notes.txt", "Failed to read image at notes.txt"}}));
}

TEST_F(PanelBatchRunnerTest, ARunInWhichEveryFileFailedReportsNoSuccessAndRevealsNothing)
{
    const fs::path a = makeFile("a.png", 100);
    const fs::path b = makeFile("b.png", 100);
    // The two errors differ in domain on purpose. The one from the platform's file domain is shown
    // as advice on permissions and its text "denied" is dropped, whereas the other keeps its own
    // message.
    m_converter.failures
        = {{a, platformfiles::Error{platformfiles::fileErrorDomain, platformfiles::fileReadNoPermission, "denied"}},
           {b, platformfiles::Error{"Vemblark", 1, "Failed to read image at b.png"}}};
    runToEnd({a, b});
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(m_revealed.empty());
    EXPECT_EQ(itemFor(a).status, QueueItemStatus::failed("Permission denied. Check the access permissions of the file and its folder."));
    EXPECT_EQ(itemFor(b).status, QueueItemStatus::failed("Failed to read image at b.png"));
    // Two failures make one report, carrying the total and the name and message of the first
    // failed file in list order. The message for b is found in its item.
    EXPECT_EQ(m_failureReports, (std::vector<FailureReport>{
                                    {2, "a.png", "Permission denied. Check the access permissions of the file and its folder."}}));
}

TEST_F(PanelBatchRunnerTest, AFileListedTwiceIsConvertedOnce)
{
    const fs::path a = makeFile("a.png", 1000);
    const fs::path b = makeFile("b.png", 1000);
    m_converter.outputSizes = {{a, 100}, {b, 100}};
    // The repeated path must be dropped before converting: two files save 900 bytes each, 1800 in
    // all, while a third pass over a would have made it 2700 and a count of 3.
    runToEnd({a, b, a});
    EXPECT_EQ(m_converter.calls().size(), 2u);
    EXPECT_EQ(m_store.queueItems().size(), 2u);
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0].fileCount, 2);
    EXPECT_EQ(notifications()[0].savedBytes, 1800);
}

TEST_F(PanelBatchRunnerTest, AFileAlreadyWaitingIsNotQueuedAgainAndItsItemReceivesTheResult)
{
    const fs::path a = makeFile("a.png", 1000);
    m_store.addFilesToQueue({a});
    // Remembered before the run, so that the check below can tell the reused item from a new one
    // for the same path.
    const Uuid waiting = m_store.queueItems().front().id;
    runToEnd({a});
    ASSERT_EQ(m_store.queueItems().size(), 1u);
    EXPECT_EQ(m_store.queueItems().front().id, waiting);
    EXPECT_TRUE(m_store.queueItems().front().status.asCompleted());
}

TEST_F(PanelBatchRunnerTest, AResultNeverChangesAnItemThatEndedMeanwhile)
{
    const fs::path a = makeFile("a.png", 1000);
    PanelBatchRunner runner(m_store, m_mainQueue, fakes());
    runner.start({a});
    // The conversion is done and its result step waits; meanwhile another runner finishes the same item.
    ASSERT_TRUE(m_mainQueue.waitUntilPending(1, 10s));
    const Uuid id = m_store.queueItems().front().id;
    const auto finishElsewhere = [](QueueItem& item) { item.status = QueueItemStatus::failed("elsewhere"); };
    // The change has to land after the conversion and before the pumping, which is when the
    // waiting result step will look at the item.
    ASSERT_TRUE(m_store.updateQueueItem(id, finishElsewhere));
    ASSERT_TRUE(m_mainQueue.pumpUntil([&] { return m_finishedRuns == 1; }, 10s));
    EXPECT_EQ(m_store.queueItems().front().status, QueueItemStatus::failed("elsewhere"));
    // The reveal follows from the conversion's outcome, not from the status the item ended with.
    EXPECT_EQ(m_revealed.size(), 1u) << "the written file is still revealed";
}

TEST_F(PanelBatchRunnerTest, AResultForAFileNoLongerQueuedStillCountsItsSaving)
{
    const fs::path a = makeFile("a.png", 1000);
    const fs::path b = makeFile("b.png", 1000);
    m_converter.outputSizes = {{a, 100}, {b, 100}};
    PanelBatchRunner runner(m_store, m_mainQueue, fakes());
    runner.start({a, b});
    // The items vanish after the run has taken them, so the results have nothing to update. The
    // count, the saving of 900 + 900 bytes and the output to reveal must therefore come from the
    // run's own records.
    m_store.setQueueItems({});
    ASSERT_TRUE(m_mainQueue.pumpUntil([&] { return m_finishedRuns == 1; }, 10s));
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0].savedBytes, 1800);
    EXPECT_EQ(m_revealed.size(), 1u);
}

TEST_F(PanelBatchRunnerTest, SettingsAreFixedWhenTheRunStarts)
{
    const fs::path a = makeFile("a.png", 100);
    m_store.setSelectedFormat(OutputFormat::tiff);
    PanelBatchRunner runner(m_store, m_mainQueue, fakes());
    runner.start({a});
    // Made right after the start, when the converter may or may not have been called yet. The run
    // has to use tiff in either case, so it cannot read the store again later.
    m_store.setSelectedFormat(OutputFormat::bmp);
    ASSERT_TRUE(m_mainQueue.pumpUntil([&] { return m_finishedRuns == 1; }, 10s));
    EXPECT_EQ(m_converter.calls().at(0).settings.format, OutputFormat::tiff);
}

TEST_F(PanelBatchRunnerTest, ConvertingWritesAtFixedQualityAndCompressingUsesTheCompressionSettings)
{
    // One row holds what the user has chosen and what the converter should be given for it.
    struct Case {
        OperationTask task;
        OutputFormat format;
        CompressionMode mode;
        CompressionMode expectedMode;
        float expectedQuality;
        int64_t expectedTargetKB;
    };
    constexpr auto convert = OperationTask::convertFormat;
    constexpr auto compress = OperationTask::compressFile;
    constexpr auto quality = CompressionMode::quality;
    constexpr auto target = CompressionMode::targetKB;
    // When converting, the chosen mode and the 0.8 quality are ignored: the mode becomes quality,
    // the target 0, and the quality 1.0 for png and tiff or 0.95 for jpg, heic and bmp. When
    // compressing, the choices pass through, and the target of 200 is handed on even in quality
    // mode.
    const Case cases[] = {
        {convert, OutputFormat::jpg, target, quality, 0.95f, 0},
        {convert, OutputFormat::heic, quality, quality, 0.95f, 0},
        {convert, OutputFormat::bmp, quality, quality, 0.95f, 0},
        {convert, OutputFormat::png, target, quality, 1.0f, 0},
        {convert, OutputFormat::tiff, target, quality, 1.0f, 0},
        {compress, OutputFormat::jpg, quality, quality, 0.8f, 200},
        {compress, OutputFormat::png, target, target, 0.8f, 200},
    };
    for (const Case& c : cases) {
        // The choices are all set again for each row, so a row does not depend on the one before
        // it.
        m_store.setActiveTask(c.task);
        m_store.setSelectedFormat(c.format);
        m_store.setCompressionMode(c.mode);
        m_store.setQualityFactor(0.8);
        m_store.setTargetPreset(TargetKBPreset::kb200);
        m_store.setDimensionScale(DimensionScale::max1280);
        const BatchConversionSettings expected{c.format, c.expectedMode, c.expectedQuality, c.expectedTargetKB,
                                               DimensionScale::max1280};
        EXPECT_EQ(conversionSettings(PanelBatchSnapshot::take(m_store)), expected)
            << rawValue(c.task) << " " << rawValue(c.format);
    }

    const fs::path a = makeFile("a.png", 100);
    // The store still holds the last row's choices, compressing to png with a target size. This
    // run shows that the settings computed above are also what the converter receives.
    runToEnd({a});
    const BatchConversionSettings call = m_converter.calls().at(0).settings;
    EXPECT_EQ(call.mode, CompressionMode::targetKB);
    // The quality arrives as a float, so it is compared with 0.8f; the double 0.8 would not be
    // equal to it.
    EXPECT_EQ(call.quality, 0.8f);
    EXPECT_EQ(call.targetKB, 200);
    EXPECT_EQ(call.scale, DimensionScale::max1280);
}

TEST_F(PanelBatchRunnerTest, QuittingEndsARunBetweenFilesWithoutAnnouncingIt)
{
    const fs::path a = makeFile("a.png", 1000);
    const fs::path b = makeFile("b.png", 1000);
    const fs::path c = makeFile("c.png", 1000);
    // The stop is requested from inside the first conversion, so it always falls while a is under
    // way and b and c are still waiting.
    m_converter.onConvert = [this](const fs::path&) { m_workers.requestStop(); };
    PanelBatchRunner runner(m_store, m_mainQueue, fakes());
    runner.start({a, b, c});
    // A stopped run does not call runFinished, so waiting for m_finishedRuns would run into the
    // timeout. Idle queue and workers are the sign of its end here.
    ASSERT_TRUE(pumpUntilIdle(m_mainQueue, m_workers));

    EXPECT_EQ(m_converter.sources(), std::vector<fs::path>{a}) << "the file under way is finished, no other begun";
    EXPECT_TRUE(itemFor(a).status.asCompleted());
    // The start had marked these two as processing. They must return to queued, or they would look
    // taken by a run that no longer exists.
    EXPECT_TRUE(itemFor(b).status.isQueued());
    EXPECT_TRUE(itemFor(c).status.isQueued());
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(m_revealed.empty());
    EXPECT_EQ(m_finishedRuns, 0);
}

} // namespace
