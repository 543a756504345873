#pragma once

#include "Platform/Files/PrivateFolders.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class RoreDedFileBackedQueue;

// Replay events parked while a buffer delegate asks for it: one file per event in a folder of their own, named by
// a fresh time-ordered identifier, with no limit. The folder is emptied whenever a buffer is made, so parked
// events never outlive the process. A folder that is refused (a link, another user's) stores nothing. Safe to use
// from any thread.
class RoreDedReplayBufferQueue {
public:
    explicit RoreDedReplayBufferQueue(std::filesystem::path queue);
    // The folder `queue` inside the storage's checked folder, reached from it; nothing is touched when the
    // storage's folder was refused (null).
    RoreDedReplayBufferQueue(const std::shared_ptr<const platformfiles::PrivateFolder>& storageFolder,
                             std::filesystem::path queue);

    // Stores the event's bytes; false (with a diagnostic) when the file could not be written.
    bool add(const RoreDedData& data);
    int64_t depth() const;
    // The buffered files' names, oldest first.
    std::vector<std::string> items() const;
    // Seconds from the oldest buffered event to the newest, by the times their names carry; nothing when empty.
    std::optional<double> bufferDuration() const;
    // Moves every buffered event into the queue, oldest first, each by one move of its file: whenever the process
    // dies, each event is in exactly one of the two folders. An event whose move fails stays buffered. Returns how
    // many were moved.
    int64_t migrateAll(RoreDedFileBackedQueue& queue);
    // Drops every buffered event and deletes its file.
    void clear();

private:
    const std::filesystem::path m_queue;
    // The folder, held open since it was taken; null when it was refused. Set once, in the constructor.
    std::shared_ptr<const platformfiles::PrivateFolder> m_folder;
    mutable roreded::GatedMutex m_itemsLock;
    std::vector<std::string> m_items;
};
