#pragma once

#include "Services/HandedOverFiles.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

class MainQueue;

// Takes handed-over paths (a drop, "Open With", a second launch) as takeHandedOverFiles does, without reading a
// folder on the GUI thread: telling images from other files reads the start of every file in it, which takes
// seconds for a large folder on a slow or cold disk. Paths without a folder among them are taken at once.
struct HandedOverFilesScan {
    using Done = std::function<void(HandedOverFiles taken)>;
    // The number of files looked at so far.
    using Progress = std::function<void(std::size_t examinedFiles)>;

    // How long a scan runs before its progress is told, and then how often.
    static constexpr std::chrono::milliseconds progressInterval{250};

    // Calls `done` once with the files in the order takeHandedOverFiles gives them: on the spot when no path is a
    // folder, otherwise on `mainQueue` once a thread of its own has scanned the folders; `progress` (optional)
    // is told on `mainQueue` every `interval` while the scan goes on. Main thread only.
    // What a view shows while a long scan goes on.
    static QString progressText(std::size_t examinedFiles);

    static void start(const std::vector<std::filesystem::path>& paths, MainQueue& mainQueue, Done done,
                      Progress progress = {}, std::chrono::milliseconds interval = progressInterval);
};
