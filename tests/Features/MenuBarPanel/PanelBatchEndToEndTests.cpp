#include "Features/MenuBarPanel/PanelBatchRunner.h"

#include "Features/Batch/BatchWorkers.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/ManualMainQueue.h"
#include "Platform/UserDefaults/UserDefaults.h"

#include "Support/TemporaryDirectory.h"

#include <QImage>
#include <QPainter>
#include <QProcess>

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
    for (int i = 0; i < 20; ++i)
        painter.drawLine(i * 8, 0, 160 - i * 8, 120);
    painter.end();
    EXPECT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
    return path;
}

// What an independent decoder (Python's imaging library) makes of a file: "FORMAT WIDTHxHEIGHT".
QString describedByPil(const fs::path& path)
{
    QProcess python;
    python.start("/usr/bin/python3",
                 {"-c",
                  "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                  "print(f'{im.format} {im.size[0]}x{im.size[1]}')",
                  QString::fromStdString(path.string())});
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
    services.workers = &workers;

    const fs::path red = writePng(folder / "red.png", Qt::red);
    const fs::path green = writePng(folder / "green.png", Qt::green);
    const fs::path broken = folder / "broken.png";
    std::ofstream(broken) << "this is not a picture";

    PanelBatchRunner runner(store, mainQueue, services);
    runner.start({red, broken, green});
    ASSERT_TRUE(mainQueue.pumpUntil([&] { return finished; }, 60s));

    const fs::path redOutput = folder / "red.jpg";
    const fs::path greenOutput = folder / "green.jpg";
    EXPECT_EQ(describedByPil(redOutput), "JPEG 160x120");
    EXPECT_EQ(describedByPil(greenOutput), "JPEG 160x120");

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
    EXPECT_EQ(revealed, std::vector<fs::path>{greenOutput});
}
