/*
 * Moves the reading of folders off the calling thread, and answers on the spot when the paths name
 * none. The worker reports back by posting to the main queue: spaced-out progress counts while it
 * scans, then the result as its last post.
 */
#include "Services/HandedOverFilesScan.h"

#include "Platform/Desktop/MainQueue.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

namespace {

// A path whose type cannot be read counts as no folder, since the error form of the check returns
// false instead of throwing.
bool anyFolder(const std::vector<std::filesystem::path>& paths)
{
    return std::any_of(paths.begin(), paths.end(), [](const std::filesystem::path& path) {
        std::error_code error;
        return std::filesystem::is_directory(path, error);
    });
}

} // namespace

QString HandedOverFilesScan::progressText(std::size_t examinedFiles)
{
    return QStringLiteral("Looking for images in the folder: %1 files looked at so far...").arg(examinedFiles);
}

void HandedOverFilesScan::start(const std::vector<std::filesystem::path>& paths, MainQueue& mainQueue, Done done,
                                Progress progress, std::chrono::milliseconds interval)
{
    if (!anyFolder(paths)) {
        done(takeHandedOverFiles(paths));
        return;
    }
    auto examined = std::make_shared<std::atomic<std::size_t>>(0);
    // The paths are copied because the thread outlives this call; the queue is held by reference
    // and must outlive the thread.
    auto scan = [paths, &mainQueue, done = std::move(done), progress = std::move(progress), interval, examined] {
        auto nextReport = std::chrono::steady_clock::now() + interval;
        HandedOverFiles taken = takeHandedOverFiles(paths, [&] {
            const std::size_t count = ++*examined;
            // The time is checked only after a file has been examined, so one slow file can
            // stretch the gap between reports beyond the interval.
            if (!progress || std::chrono::steady_clock::now() < nextReport)
                return;
            nextReport = std::chrono::steady_clock::now() + interval;
            mainQueue.post([progress, count] { progress(count); });
        });
        mainQueue.post([done, taken = std::move(taken)]() mutable { done(std::move(taken)); });
    };
    try {
        // Detached: a scan still going when the application quits posts to a queue that runs nothing any more.
        std::thread(std::move(scan)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the scan runs here rather than the files being lost.
        done(takeHandedOverFiles(paths));
    }
}
