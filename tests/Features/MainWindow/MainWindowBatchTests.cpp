/*
 * Drives the main window's batch from the press that starts it to the last recorded status.
 * processQueue takes the queued items as processing on the calling thread and starts a run on a
 * worker; the run reaches the store through the main queue, which moves when the test pumps it.
 * That leaves a gap between starting and pumping in which a test can change the store, press again
 * or start another runner. Results are looked at after the pump has reported that the runs
 * finished. A fake converter stands in for the engine except in the last two tests, which convert
 * real pictures.
 */
#include "Features/MainWindow/Queue/MainWindowBatch.h"

#include "BatchTestSupport.h"
#include "Engines/ImageEngine/ImageConverter.h"
#include "Features/MenuBarPanel/PanelBatchRunner.h"
#include "Platform/Desktop/QtMainQueue.h"

#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;

// With 400-byte outputs, a converted 1000-byte source saves 600 bytes, the figure behind the
// savings expected below.
class MainWindowBatchTest : public BatchTest {
protected:
    MainWindowBatchTest() { m_converter.defaultOutputSize = 400; }

    // The failure is keyed by full path, so the test must queue the path returned here. The file
    // itself exists with 1000 bytes: the failure comes from the converter and not from a missing
    // source.
    std::filesystem::path failingFile(const std::string& name)
    {
        const std::filesystem::path path = makeFile(name, 1000);
        m_converter.failures.emplace(path, platformfiles::Error{imageConverterErrorDomain, imageConverterCannotDecode,
                                                 "Could not decode image pixels from " + name});
        return path;
    }

    // Each call builds a new batch over the same store, queue and workers. Tests often call
    // processQueue on the temporary, which is gone at the end of the statement, so a run must not
    // depend on the object that started it.
    MainWindowBatch batch() { return batchOn(m_mainQueue); }
    MainWindowBatch batchOn(MainQueue& mainQueue) { return MainWindowBatch({m_store, mainQueue, fakeServices()}); }

    // Gives false when runs are still going at the time limit, so tests assert it before reading
    // results that might not be there yet.
    bool pumpUntilRunsFinish() { return pumpUntilIdle(m_mainQueue, m_workers); }
};

TEST_F(MainWindowBatchTest, convertsQueuedItemsNewestFirstAndRecordsSizesAndSavings)
{
    const auto a = makeFile("a.png", 1000);
    const auto b = makeFile("b.png", 1000);
    // Files added later go ahead of earlier ones: `b` is converted before `a`.
    m_store.addFilesToQueue({a, b});
    ASSERT_TRUE(batch().processQueue());
    ASSERT_TRUE(pumpUntilRunsFinish());

    EXPECT_EQ(m_converter.sources(), (std::vector<std::filesystem::path>{b, a}));
    for (const auto& source : {a, b}) {
        const QueueItem& item = itemFor(source);
        ASSERT_NE(item.status.asCompleted(), nullptr);
        EXPECT_EQ(item.status.asCompleted()->outputURL, FakeConverter::outputFor(source));
        EXPECT_EQ(item.originalSizeBytes, 1000);
        EXPECT_EQ(item.convertedSizeBytes, 400);
    }
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0].fileCount, 2);
    // Two files at 1000 - 400 = 600 bytes each.
    EXPECT_EQ(notifications()[0].savedBytes, 1200);
}

TEST_F(MainWindowBatchTest, marksEachItemProcessingBeforeItsResult)
{
    const auto a = makeFile("a.png", 1000);
    m_store.addFilesToQueue({a});
    std::vector<QueueItemStatus> seen;
    // Connected after the file was added, so the first status seen comes from the run and not from
    // queueing.
    QObject::connect(&m_store, &ConversionSettingsStore::queueItemsChanged, [&] { seen.push_back(itemFor(a).status); });
    ASSERT_TRUE(batch().processQueue());
    ASSERT_TRUE(pumpUntilRunsFinish());
    // How many change signals a run sends is left open; the first and the last status are what
    // matter.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), QueueItemStatus::processing(0, 1));
    EXPECT_NE(seen.back().asCompleted(), nullptr);
}

// Every item a run collects shows as taken at once, not only the one being converted.
TEST_F(MainWindowBatchTest, takesEveryCollectedItemAsProcessingWhenTheRunStarts)
{
    const auto a = makeFile("a.png", 1000);
    const auto b = makeFile("b.png", 1000);
    m_store.addFilesToQueue({a, b});
    ASSERT_TRUE(batch().processQueue());
    // Nothing has been pumped yet, so these statuses can only have been set inside processQueue
    // itself. That is what keeps a second press or another runner from taking the same items.
    EXPECT_EQ(itemFor(a).status, QueueItemStatus::processing(0, 1));
    EXPECT_EQ(itemFor(b).status, QueueItemStatus::processing(0, 1));
    ASSERT_TRUE(pumpUntilRunsFinish());
    EXPECT_NE(itemFor(a).status.asCompleted(), nullptr);
    EXPECT_NE(itemFor(b).status.asCompleted(), nullptr);
}

// The panel's run converts three files; "Process All" pressed meanwhile finds them taken and converts none of them
// a second time.
TEST_F(MainWindowBatchTest, itemsThePanelsRunTookAreNotConvertedAgain)
{
    const std::vector<std::filesystem::path> photos{makeFile("photo-1.png", 1000), makeFile("photo-2.png", 1000),
                                                    makeFile("photo-3.png", 1000)};
    // The panel shares the test's workers and main queue, so the pump below waits for its run as
    // well.
    PanelBatchRunner panel(m_store, m_mainQueue, {fakeServices(), {}, {}});
    panel.start(photos);
    for (const auto& photo : photos)
        EXPECT_EQ(itemFor(photo).status, QueueItemStatus::processing(0, 1)) << photo;
    EXPECT_FALSE(batch().processQueue());
    ASSERT_TRUE(pumpUntilRunsFinish());
    // The panel converts in the order it was given, unlike the window's newest-first order, so the
    // full list also shows that nothing was added to it.
    EXPECT_EQ(m_converter.sources(), photos);
    for (const auto& photo : photos)
        EXPECT_NE(itemFor(photo).status.asCompleted(), nullptr) << photo;
}

TEST_F(MainWindowBatchTest, passesTheCompressionSettingsSnapshotEvenForAFormatConversion)
{
    const auto a = makeFile("a.png", 1000);
    m_store.addFilesToQueue({a});
    m_store.setActiveTask(OperationTask::convertFormat);
    m_store.setSelectedFormat(OutputFormat::jpg);
    m_store.setCompressionMode(CompressionMode::quality);
    m_store.setQualityFactor(0.8);
    m_store.setTargetPreset(TargetKBPreset::manual);
    // The manual preset puts this value to use. The 3 reaches the converter as 10, as the expected
    // settings show.
    m_store.setCustomTargetKB(3);
    m_store.setDimensionScale(DimensionScale::half);
    ASSERT_TRUE(batch().processQueue());
    // Changing the settings during the run does not affect it.
    m_store.setSelectedFormat(OutputFormat::bmp);
    ASSERT_TRUE(pumpUntilRunsFinish());
    ASSERT_EQ(m_converter.calls().size(), 1u);
    const BatchConversionSettings expected{OutputFormat::jpg, CompressionMode::quality, 0.8f, 10, DimensionScale::half};
    EXPECT_EQ(m_converter.calls()[0].settings, expected);
    // The item keeps the format that was selected when it was queued, before jpg was chosen; the
    // run's settings do not overwrite it.
    EXPECT_EQ(itemFor(a).appliedFormat, OutputFormat::png);
}

TEST_F(MainWindowBatchTest, aRunOfOneItemPostsNoNotification)
{
    m_store.addFilesToQueue({makeFile("a.png", 1000)});
    ASSERT_TRUE(batch().processQueue());
    ASSERT_TRUE(pumpUntilRunsFinish());
    EXPECT_TRUE(notifications().empty());
}

TEST_F(MainWindowBatchTest, theNotificationCountsConvertedFilesOnly)
{
    const auto good = makeFile("good.png", 1000);
    const auto bad = failingFile("bad.png");
    // Two items make this a run that gets a summary even though one fails. The failed file adds
    // neither to the count nor to the 600 bytes saved.
    m_store.addFilesToQueue({good, bad});
    ASSERT_TRUE(batch().processQueue());
    ASSERT_TRUE(pumpUntilRunsFinish());
    ASSERT_NE(itemFor(bad).status.asFailed(), nullptr);
    EXPECT_EQ(itemFor(bad).status.asFailed()->errorMessage, "Could not decode image pixels from bad.png");
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0].fileCount, 1);
    EXPECT_EQ(notifications()[0].savedBytes, 600);
}

TEST_F(MainWindowBatchTest, aRunInWhichEveryFileFailsPostsNoSuccessNotification)
{
    m_store.addFilesToQueue({failingFile("bad1.png"), failingFile("bad2.png")});
    ASSERT_TRUE(batch().processQueue());
    ASSERT_TRUE(pumpUntilRunsFinish());
    EXPECT_TRUE(notifications().empty());
}

// Failures are told as plainly as successes: how many failed and, for the first, why; also after a run of one file.
TEST_F(MainWindowBatchTest, aRunWithFailuresTellsHowManyFailedAndWhy)
{
    // `bad2.png` is expected as the first failure because the newest item is converted first, and
    // it is queued last.
    const struct {
        const char* what;
        std::vector<std::string> good;
        std::vector<std::string> bad;
        std::vector<FailureReport> reported;
    } cases[] = {
        {"two of three fail", {"good.png"}, {"bad1.png", "bad2.png"},
         {{2, "bad2.png", "Could not decode image pixels from bad2.png"}}},
        {"the only file fails", {}, {"alone.png"}, {{1, "alone.png", "Could not decode image pixels from alone.png"}}},
        {"nothing fails", {"fine1.png", "fine2.png"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log keeps reports from earlier cases, so each case compares just the part added
        // after this count.
        const std::size_t reportsBefore = failureReports().size();
        std::vector<std::filesystem::path> files;
        for (const std::string& name : c.good)
            files.push_back(makeFile(name, 1000));
        for (const std::string& name : c.bad)
            files.push_back(failingFile(name));
        // Ended items from the previous case are removed, so every case starts from an empty
        // queue.
        m_store.setQueueItems({});
        m_store.addFilesToQueue(files);
        ASSERT_TRUE(batch().processQueue());
        ASSERT_TRUE(pumpUntilRunsFinish());
        const std::vector<FailureReport> all = failureReports();
        EXPECT_EQ(std::vector<FailureReport>(all.begin() + static_cast<std::ptrdiff_t>(reportsBefore), all.end()),
                  c.reported);
    }
}

TEST_F(MainWindowBatchTest, anOutputLargerThanItsSourceSavesNothingButKeepsBothSizes)
{
    // Each file would give 1000 - 1500 = -500; both count as 0, so the total is 0 and not -1000.
    m_converter.defaultOutputSize = 1500;
    const auto a = makeFile("a.png", 1000);
    const auto b = makeFile("b.png", 1000);
    m_store.addFilesToQueue({a, b});
    ASSERT_TRUE(batch().processQueue());
    ASSERT_TRUE(pumpUntilRunsFinish());
    EXPECT_EQ(itemFor(a).convertedSizeBytes, 1500);
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0].savedBytes, 0);
}

TEST_F(MainWindowBatchTest, pressingAgainDuringARunConvertsNoItemTwice)
{
    std::vector<std::filesystem::path> files;
    for (int index = 0; index < 4; ++index)
        files.push_back(makeFile("f" + std::to_string(index) + ".png", 1000));
    m_store.addFilesToQueue(files);
    // Two separate batches share one store: the taking must be visible in the items, since neither
    // batch knows of the other.
    MainWindowBatch first = batch();
    MainWindowBatch second = batch();
    ASSERT_TRUE(first.processQueue());
    // The first run has taken the four items: the second press finds nothing queued.
    EXPECT_FALSE(second.processQueue());
    ASSERT_TRUE(pumpUntilRunsFinish());

    // Sorted because the order is not the point here; a file converted twice would make the lists
    // differ in length.
    std::vector<std::filesystem::path> sorted = m_converter.sources();
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::filesystem::path> expected = files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    for (const auto& file : files)
        EXPECT_NE(itemFor(file).status.asCompleted(), nullptr);
    int64_t notified = 0;
    for (const Notification& notification : notifications())
        notified += notification.fileCount;
    // Converting the items twice could announce as many as 8.
    EXPECT_LE(notified, 4);
}

TEST_F(MainWindowBatchTest, anItemThatEndedMeanwhileIsNeitherConvertedNorChanged)
{
    const auto a = makeFile("a.png", 1000);
    const auto b = makeFile("b.png", 1000);
    // `b` is converted first, which leaves `a` waiting in the run when its status is changed.
    m_store.addFilesToQueue({a, b});
    ASSERT_TRUE(batch().processQueue());
    // Another runner (the panel's) finishes `a` before this run comes to it.
    const QueueItemStatus finishedElsewhere = QueueItemStatus::completed(m_folder / "elsewhere.jpg");
    // The item is already marked processing by this run, so the run has to look at its status
    // again before converting it.
    m_store.updateQueueItem(itemFor(a).id, [&](QueueItem& item) { item.status = finishedElsewhere; });
    ASSERT_TRUE(pumpUntilRunsFinish());
    EXPECT_EQ(m_converter.sources(), (std::vector<std::filesystem::path>{b}));
    EXPECT_EQ(itemFor(a).status, finishedElsewhere);
}

TEST_F(MainWindowBatchTest, nothingQueuedStartsNoRun)
{
    m_store.addFilesToQueue({makeFile("a.png", 1000)});
    // A failed item is not queued any more, so pressing the button does not retry it.
    m_store.updateQueueItem(m_store.queueItems()[0].id, [](QueueItem& item) { item.status = QueueItemStatus::failed("x"); });
    EXPECT_FALSE(batch().processQueue());
    EXPECT_EQ(m_workers.running(), 0u);
    EXPECT_TRUE(m_converter.calls().empty());
}

TEST_F(MainWindowBatchTest, clearingTheQueueDuringARunStillConvertsButMarksNothing)
{
    const auto a = makeFile("a.png", 1000);
    const auto b = makeFile("b.png", 1000);
    m_store.addFilesToQueue({a, b});
    ASSERT_TRUE(batch().processQueue());
    m_store.setQueueItems({});
    ASSERT_TRUE(pumpUntilRunsFinish());
    EXPECT_TRUE(m_store.queueItems().empty());
    EXPECT_EQ(m_converter.calls().size(), 2u);
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0].fileCount, 2);
    // Both files were converted and are counted, but with their items gone the 2 x 600 bytes are
    // not added to the saving.
    EXPECT_EQ(notifications()[0].savedBytes, 0);
}

TEST_F(MainWindowBatchTest, itemsAddedDuringARunAreNotPartOfIt)
{
    const auto a = makeFile("a.png", 1000);
    m_store.addFilesToQueue({a});
    ASSERT_TRUE(batch().processQueue());
    // The run's items were collected at the press, so this file waits for the next one even though
    // the run has not finished.
    const auto late = makeFile("late.png", 1000);
    m_store.addFilesToQueue({late});
    ASSERT_TRUE(pumpUntilRunsFinish());
    EXPECT_EQ(m_converter.sources(), (std::vector<std::filesystem::path>{a}));
    EXPECT_TRUE(itemFor(late).status.isQueued());
}

TEST_F(MainWindowBatchTest, quittingEndsARunBetweenItemsWithoutAnnouncingIt)
{
    const auto a = makeFile("a.png", 1000);
    const auto b = makeFile("b.png", 1000);
    const auto c = makeFile("c.png", 1000);
    m_store.addFilesToQueue({a, b, c});
    // This runs on the worker during the first conversion, so it may only ask for a stop: waiting
    // here for the workers to go idle would make the run wait for itself.
    m_converter.onConvert = [this](const std::filesystem::path&) { m_workers.requestStop(); };
    ASSERT_TRUE(batch().processQueue());
    ASSERT_TRUE(pumpUntilRunsFinish());
    EXPECT_EQ(m_converter.sources(), (std::vector<std::filesystem::path>{c})) << "the item under way is finished";
    EXPECT_NE(itemFor(c).status.asCompleted(), nullptr);
    // Both had been marked processing at the start. Handing them back as queued keeps them from
    // looking taken with no run left to convert them.
    EXPECT_TRUE(itemFor(b).status.isQueued());
    EXPECT_TRUE(itemFor(a).status.isQueued());
    EXPECT_TRUE(notifications().empty());
    EXPECT_FALSE(batch().processQueue()) << "no run starts while the application quits";
}

TEST_F(MainWindowBatchTest, aRunEndsWhenTheMainQueueHasClosedForQuitting)
{
    m_store.addFilesToQueue({makeFile("a.png", 1000), makeFile("b.png", 1000)});
    // The run uses this queue, so it must have ended before the test returns and the queue is
    // destroyed.
    QtMainQueue closed;
    closed.close();
    // Starting still succeeds, because taking the items needs no main queue. The worker then
    // cannot get its work through the closed queue, and has to end rather than wait for an answer
    // that will not come.
    ASSERT_TRUE(batchOn(closed).processQueue());
    // There is nothing to pump on a closed queue, so the test waits on the workers directly.
    ASSERT_TRUE(m_workers.waitUntilIdle(10s));
    EXPECT_TRUE(m_converter.calls().empty());
    EXPECT_TRUE(notifications().empty());
}

TEST_F(MainWindowBatchTest, convertsRealFilesEndToEndWithTheEngine)
{
    QImage picture(64, 48, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        // x * 4 reaches at most 252 and y * 5 at most 235, so both stay within a colour channel's
        // 0 to 255.
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x * 4, y * 5, (x * y) % 256));
    }
    const std::filesystem::path first = m_folder / "first.png";
    const std::filesystem::path second = m_folder / "second.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(first.string())));
    ASSERT_TRUE(picture.mirrored().save(QString::fromStdString(second.string())));
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // run reads it.
    std::ofstream(m_folder / "broken.png") << "not an image";
    m_store.addFilesToQueue({first, second, m_folder / "broken.png"});
    m_store.setSelectedFormat(OutputFormat::jpg);
    m_store.setCompressionMode(CompressionMode::quality);

    // Just the converter is replaced by the real one; notifications still go to the log and runs
    // to the test's own workers, so pumping and checking work as before.
    MainWindowBatch::Dependencies dependencies = batch().dependencies();
    dependencies.services.convertImage = BatchServices::system().convertImage;
    ASSERT_TRUE(MainWindowBatch(dependencies).processQueue());
    ASSERT_TRUE(pumpUntilRunsFinish());

    for (const auto& source : {first, second}) {
        const QueueItem& item = itemFor(source);
        ASSERT_NE(item.status.asCompleted(), nullptr) << source;
        const std::filesystem::path output = item.status.asCompleted()->outputURL;
        EXPECT_EQ(output.extension(), ".jpg");
        EXPECT_EQ(item.convertedSizeBytes, static_cast<int64_t>(std::filesystem::file_size(output)));
        // Decoding the output shows that it is a whole picture at the source's dimensions, not
        // merely a file with the right extension.
        EXPECT_EQ(QImage(QString::fromStdString(output.string())).size(), QSize(64, 48));
    }
    ASSERT_NE(itemFor(m_folder / "broken.png").status.asFailed(), nullptr);
    ASSERT_EQ(notifications().size(), 1u);
    // Three files were in the run, and the broken one is left out of the count.
    EXPECT_EQ(notifications()[0].fileCount, 2);
}

TEST_F(MainWindowBatchTest, anOutputTheTargetDrewSmallerRecordsItsPixelSizeWithTheEngine)
{
    // Noise does not compress: under 10 KB only a much smaller picture fits.
    QImage noise(300, 300, QImage::Format_RGB32);
    // A fixed seed gives the same noise on every run, so the outcome does not vary.
    uint32_t state = 12345;
    for (int y = 0; y < noise.height(); ++y) {
        for (int x = 0; x < noise.width(); ++x) {
            // Unsigned arithmetic wraps at 32 bits by definition. The shift below drops the low 8
            // bits, the least random ones in a generator of this kind, and leaves 24 bits for red,
            // green and blue.
            state = state * 1664525u + 1013904223u;
            noise.setPixel(x, y, state >> 8);
        }
    }
    const std::filesystem::path source = m_folder / "noise.png";
    ASSERT_TRUE(noise.save(QString::fromStdString(source.string())));
    m_store.addFilesToQueue({source});
    m_store.setSelectedFormat(OutputFormat::png);
    m_store.setCompressionMode(CompressionMode::targetKB);
    m_store.setTargetPreset(TargetKBPreset::manual);
    // 300 x 300 pixels at 3 bytes are 270,000 bytes of noise, against 10 x 1024 = 10,240 allowed.
    m_store.setCustomTargetKB(10);

    MainWindowBatch::Dependencies dependencies = batch().dependencies();
    dependencies.services.convertImage = BatchServices::system().convertImage;
    ASSERT_TRUE(MainWindowBatch(dependencies).processQueue());
    ASSERT_TRUE(pumpUntilRunsFinish());

    const QueueItem& item = itemFor(source);
    ASSERT_NE(item.status.asCompleted(), nullptr);
    const QSize written = QImage(QString::fromStdString(item.status.asCompleted()->outputURL.string())).size();
    // Asserted first, because the next check is about a picture that really was drawn smaller. Its
    // exact size is up to the engine, so the expected value is read from the written file.
    ASSERT_LT(written.width(), 300);
    EXPECT_EQ(item.reducedPixelSize, (PixelSize{written.width(), written.height()}));
    EXPECT_EQ(item.conversionTargetKB, 10);
    EXPECT_FALSE(item.isOverTarget()) << item.convertedSizeBytes << " bytes";
}

} // namespace
