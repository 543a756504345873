#pragma once

#include "RoreDed/Utils/JSONUtils.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// Replay events parked while a buffer delegate asks for it: one file per event in a folder of their own, with
// no limit. The folder is emptied whenever a buffer is made, so parked events never outlive the process. A folder
// that is refused (a link, another user's, open to other writers) stores nothing.
class RoreDedReplayBufferQueue {
public:
    explicit RoreDedReplayBufferQueue(std::filesystem::path queue);

    // Stores the event's bytes; false (with a diagnostic) when the file could not be written.
    bool add(const RoreDedData& data);
    int64_t depth() const;

private:
    const std::filesystem::path m_queue;
    bool m_private = false; // the folder was taken (not refused); set once, in the constructor
    mutable std::mutex m_itemsLock;
    std::vector<std::string> m_items;
};
