// The queue page with a long queue: queueing 5,000 files, opening the page on them, scrolling through it, and the
// memory the queue holds before and after "Clear Queue". Runs offscreen.
#include "Features/MainWindow/MainWindowServices.h"
#include "Features/MainWindow/Queue/QueueListView.h"
#include "Features/MainWindow/Queue/QueueView.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/ManualMainQueue.h"
#include "Platform/Desktop/Thumbnailer.h"
#include "Platform/UserDefaults/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <malloc.h>
#include <unistd.h>

namespace {

constexpr int queuedFiles = 5000;

std::vector<std::filesystem::path> fileNames(int count)
{
    std::vector<std::filesystem::path> files;
    for (int index = 0; index < count; ++index)
        files.push_back("/photos/holiday/IMG_" + std::to_string(10000 + index) + ".jpg");
    return files;
}

constexpr double megabyte = 1024.0 * 1024.0;

// The process's resident memory.
double residentMegabytes()
{
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / megabyte;
}

// The heap memory in use, which drops as soon as memory is freed, whether or not the allocator hands it back.
double heapInUseMegabytes()
{
    return static_cast<double>(mallinfo2().uordblks) / megabyte;
}

// A store of its own in a temporary folder, and what the page is built with.
struct QueueFixture {
    QTemporaryDir folder;
    UserDefaults defaults{folder.path()};
    ConversionSettingsStore store{defaults};
    ManualMainQueue mainQueue;
    Thumbnailer thumbnails;

    MainWindowServices services()
    {
        return MainWindowServices{store, MainWindowBatch({store, mainQueue, BatchServices{}}), {}, thumbnails};
    }

    std::unique_ptr<QueueView> openPage()
    {
        auto page = std::make_unique<QueueView>(services());
        page->resize(880, 600);
        page->show();
        QApplication::processEvents();
        return page;
    }
};

void queueFiles(benchmark::State& state)
{
    const std::vector<std::filesystem::path> files = fileNames(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        QueueFixture fixture;
        state.ResumeTiming();
        fixture.store.addFilesToQueue(files);
    }
}
BENCHMARK(queueFiles)->Arg(queuedFiles)->Unit(benchmark::kMillisecond);

// From building the page to its first paint.
void openQueuePage(benchmark::State& state)
{
    QueueFixture fixture;
    fixture.store.addFilesToQueue(fileNames(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        std::unique_ptr<QueueView> page = fixture.openPage();
        state.PauseTiming();
        page.reset();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(openQueuePage)->Arg(queuedFiles)->Unit(benchmark::kMillisecond);

// One wheel step (three lines) down the list, painted.
void scrollQueuePage(benchmark::State& state)
{
    QueueFixture fixture;
    fixture.store.addFilesToQueue(fileNames(static_cast<int>(state.range(0))));
    const std::unique_ptr<QueueView> page = fixture.openPage();
    QScrollBar* bar = page->list()->verticalScrollBar();
    for (auto _ : state) {
        bar->setValue(bar->value() < bar->maximum() ? bar->value() + 3 * bar->singleStep() : 0);
        page->list()->viewport()->repaint();
    }
}
BENCHMARK(scrollQueuePage)->Arg(queuedFiles)->Unit(benchmark::kMicrosecond);

// Memory with the queue page open on the queue, after "Clear Queue" and after leaving the page, beside a page of one
// item opened first (so the window system's, fonts' and style's one-time costs are in the baseline). Resident memory
// shows what the process holds, heap in use what it has not freed.
void memoryAroundClearQueue(benchmark::State& state)
{
    const auto clear = [](QueueView& page) {
        page.clearQueueButton()->click();
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    for (auto _ : state) {
        QueueFixture fixture;
        fixture.store.addFilesToQueue(fileNames(1));
        clear(*fixture.openPage());
        state.counters["baselineMB"] = residentMegabytes();
        state.counters["heapBaselineMB"] = heapInUseMegabytes();

        fixture.store.addFilesToQueue(fileNames(static_cast<int>(state.range(0))));
        std::unique_ptr<QueueView> page = fixture.openPage();
        state.counters["openMB"] = residentMegabytes();
        state.counters["heapOpenMB"] = heapInUseMegabytes();
        clear(*page);
        state.counters["clearedMB"] = residentMegabytes();
        state.counters["heapClearedMB"] = heapInUseMegabytes();
        // Leaving the page (the main window builds a page afresh on every switch).
        page.reset();
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.counters["heapLeftMB"] = heapInUseMegabytes();
    }
}
BENCHMARK(memoryAroundClearQueue)->Arg(queuedFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
