/*
 * Takes real PNG files through a whole panel batch with the real conversion engine, then checks
 * the written files, the store's items and the calls made to the replaced desktop hooks. The first
 * test starts a PanelBatchRunner itself and pumps a ManualMainQueue by hand; the second drops a
 * file on a MenuBarPanelView, clicks its action button and lets Qt's event loop run. In both,
 * results are read once runFinished has set a flag, and the locals captured by reference must
 * outlive the run.
 */
#include "PanelDragSupport.h"
#include "PanelWidgetTest.h"

#include "Features/MenuBarPanel/MenuBarPanelView.h"
#include "Features/MenuBarPanel/PanelBatchRunner.h"
#include "Features/MenuBarPanel/SmartDefaultButton.h"

#include "Features/Batch/BatchWorkers.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/ManualMainQueue.h"
#include "Platform/UserDefaults/UserDefaults.h"

#include "Support/TemporaryDirectory.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A small picture with some detail, so compression has something to do.
fs::path writePng(const fs::path& path, QColor tint)
{
    QImage image(160, 120, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 160, 120);
    gradient.setColorAt(0, tint);
    gradient.setColorAt(1, Qt::white);
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::black);
    // The lines fan across the picture: i = 0 runs from (0,0) to (160,120), i = 19 from (152,0) to
    // (8,120).
    for (int i = 0; i < 20; ++i)
        painter.drawLine(i * 8, 0, 160 - i * 8, 120);
    // Without this the painter would stay active on the image until the function returns, past the
    // encoding below.
    painter.end();
    // Written through the path's bytes, which Qt's file names could not all express.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the path is returned.
    std::ofstream(path, std::ios::binary).write(png.constData(), png.size());
    return path;
}

// What an independent decoder (Python's imaging library) makes of a file: "FORMAT WIDTHxHEIGHT".
QString describedByPil(const fs::path& path)
{
    QProcess python;
    // The path travels as an argument, not inside the script text, so quotes or spaces in it need
    // no escaping. The load() call matters: opening an image reads little more than its header,
    // while loading decodes the pixels.
    python.start("/usr/bin/python3",
                 {"-c",
                  "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                  "print(f'{im.format} {im.size[0]}x{im.size[1]}')",
                  QString::fromStdString(path.string())});
    // A Python that could not be started ends up here too, as the wait then returns false. Neither
    // this text nor the empty output of a script that raised matches an expected description.
    if (!python.waitForFinished(30000))
        return "timeout";
    return QString::fromUtf8(python.readAllStandardOutput()).trimmed();
}

} // namespace

TEST(PanelBatchEndToEnd, RealFilesAreConvertedBesideTheirSourcesAndTheLastOneIsRevealed)
{
    TemporaryDirectory folder;
    UserDefaults defaults(QString::fromStdString((folder / "defaults").string()));
    ConversionSettingsStore store(defaults);
    store.setSelectedFormat(OutputFormat::jpg);
    ManualMainQueue mainQueue;
    BatchWorkers workers;

    std::vector<std::pair<int64_t, int64_t>> notifications;
    std::vector<fs::path> revealed;
    bool finished = false;
    PanelBatchServices services = PanelBatchServices::system();
    // The desktop's notification and file manager stay out of the test; the engine is the real one.
    services.sendBatchCompletionNotification
        = [&](int64_t count, int64_t saved) { notifications.emplace_back(count, saved); };
    services.revealInFinder = [&](const fs::path& url) { revealed.push_back(url); };
    services.runFinished = [&] { finished = true; };
    // Just the address is handed over, so the workers are declared before the runner and destroyed
    // after it.
    services.workers = &workers;

    const fs::path red = writePng(folder / "red.png", Qt::red);
    const fs::path green = writePng(folder / "green.png", Qt::green);
    const fs::path broken = folder / "broken.png";
    // The unreadable file is listed between two good ones, so the run has to carry on past a
    // failure to reach the green picture.
    std::ofstream(broken) << "this is not a picture";

    PanelBatchRunner runner(store, mainQueue, services);
    runner.start({red, broken, green});
    ASSERT_TRUE(mainQueue.pumpUntil([&] { return finished; }, 60s));

    const fs::path redOutput = folder / "red.jpg";
    const fs::path greenOutput = folder / "green.jpg";
    EXPECT_EQ(describedByPil(redOutput), "JPEG 160x120");
    EXPECT_EQ(describedByPil(greenOutput), "JPEG 160x120");

    // The expected saving is worked out again from the recorded sizes. A file that grew counts as
    // zero: 1000 bytes becoming 1200 adds 0, not -200.
    int64_t saved = 0;
    for (const QueueItem& item : store.queueItems()) {
        if (item.sourceURL == broken) {
            ASSERT_TRUE(item.status.asFailed());
            EXPECT_FALSE(item.status.asFailed()->errorMessage.empty());
            continue;
        }
        ASSERT_TRUE(item.status.asCompleted()) << item.filename();
        const fs::path output = item.status.asCompleted()->outputURL;
        EXPECT_EQ(item.originalSizeBytes, static_cast<int64_t>(fs::file_size(item.sourceURL)));
        EXPECT_EQ(item.convertedSizeBytes, static_cast<int64_t>(fs::file_size(output)));
        saved += std::max<int64_t>(0, item.originalSizeBytes - item.convertedSizeBytes);
    }
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].first, 2);
    EXPECT_EQ(notifications[0].second, saved);
    // Comparing the whole list also proves that there was a single reveal, of the last converted
    // file in list order.
    EXPECT_EQ(revealed, std::vector<fs::path>{greenOutput});
}

using PanelDropEndToEnd = PanelWidgetTest;

TEST_F(PanelDropEndToEnd, AFileWhoseNameIsNotUtf8IsConvertedBesideItUnderItsExactName)
{
    m_store->setSelectedFormat(OutputFormat::jpg);
    BatchWorkers workers;
    std::vector<fs::path> revealed;
    bool finished = false;
    PanelBatchServices services = PanelBatchServices::system();
    services.sendBatchCompletionNotification = [](int64_t, int64_t) {};
    services.reportFailures = [](int64_t, const std::filesystem::path&, const std::string&) {};
    services.revealInFinder = [&](const fs::path& url) { revealed.push_back(url); };
    services.runFinished = [&] { finished = true; };
    services.workers = &workers;
    MenuBarPanelView panel(*m_store, {}, MenuBarPanelView::Environment{m_mainQueue, m_thumbnailer, services});
    panel.show();

    // Latin-1's "é" as a single byte, as older systems and cameras name files.
    const fs::path source = writePng(m_folder / "caf\xe9.png", Qt::blue);
    dropOnPanel(panel, {source});
    // Checked before the click, so that a name damaged by the drop is told apart from one damaged
    // by the conversion.
    EXPECT_EQ(panel.activeDroppedURLs(), std::vector<fs::path>{source});
    QTest::mouseClick(panel.actionButton(), Qt::LeftButton, {}, panel.actionButton()->rect().center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000));

    // The hex escape ends at the dot, leaving the single byte 0xE9 before the extension. That byte
    // is not valid UTF-8 here, so a path passed through ordinary Qt text on its way would come
    // back as a different name and the file would not be found.
    const fs::path output = m_folder / "caf\xe9.jpg";
    EXPECT_TRUE(fs::is_regular_file(output));
    EXPECT_EQ(revealed, std::vector<fs::path>{output});
    ASSERT_EQ(m_store->queueItems().size(), 1u);
    const QueueItem& item = m_store->queueItems().front();
    EXPECT_EQ(item.sourceURL, source);
    ASSERT_TRUE(item.status.asCompleted());
    EXPECT_EQ(item.status.asCompleted()->outputURL, output);
}
