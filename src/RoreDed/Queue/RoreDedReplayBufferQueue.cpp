/*
 * Parks each event as a file and lists its name in memory, so order and depth come from the list
 * and the bytes stay on disk. add lists a name only after its file is written, migrateAll unlists
 * just the names that moved, and clear empties the list before deleting files. The lock covers the
 * list alone, never the file work. With a refused folder add fails and the list stays empty, which
 * is why migrateAll and clear can use m_folder unchecked.
 */
#include "RoreDed/Queue/RoreDedReplayBufferQueue.h"

#include "RoreDed/Queue/RecordFiles.h"
#include "RoreDed/Queue/RoreDedFileBackedQueue.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedFiles.h"
#include "RoreDed/Utils/RoreDedUUID.h"

#include <set>

namespace {

std::optional<RoreDedDate> bufferedAt(const std::string& name)
{
    std::optional<RoreDedUUID> identifier = RoreDedUUID::fromString(name);
    return identifier ? identifier->v7Time() : std::nullopt;
}

} // namespace

RoreDedReplayBufferQueue::RoreDedReplayBufferQueue(std::filesystem::path queue)
    : m_queue(std::move(queue))
{
    // Emptied before it is opened, since the folder opened next is the one held for this object's
    // lifetime.
    deleteSafely(m_queue);
    m_folder = openRecordFolder(m_queue);
}

RoreDedReplayBufferQueue::RoreDedReplayBufferQueue(
    const std::shared_ptr<const platformfiles::PrivateFolder>& storageFolder, std::filesystem::path queue)
    : m_queue(std::move(queue))
{
    if (!storageFolder)
        return;
    deleteRecordFile(*storageFolder, m_queue.filename().string());
    m_folder = openRecordFolder(storageFolder, m_queue.filename().string());
}

bool RoreDedReplayBufferQueue::add(const RoreDedData& data)
{
    if (!m_folder)
        return false;
    std::string name = RoreDedUUID::v7().toString();
    if (std::error_code error = writeRecordFile(m_folder->descriptor(), name, data)) {
        roreDedLog("Could not write replay buffer file " + error.message());
        return false;
    }
    std::lock_guard lock(m_itemsLock);
    m_items.push_back(std::move(name));
    return true;
}

int64_t RoreDedReplayBufferQueue::depth() const
{
    std::lock_guard lock(m_itemsLock);
    return static_cast<int64_t>(m_items.size());
}

std::vector<std::string> RoreDedReplayBufferQueue::items() const
{
    std::lock_guard lock(m_itemsLock);
    return m_items;
}

std::optional<double> RoreDedReplayBufferQueue::bufferDuration() const
{
    std::vector<std::string> names = items();
    if (names.empty())
        return std::nullopt;
    // A single event is both front and back, so its duration is 0, not nothing.
    std::optional<RoreDedDate> oldest = bufferedAt(names.front()), newest = bufferedAt(names.back());
    if (!oldest || !newest)
        return std::nullopt;
    return std::chrono::duration<double>(*newest - *oldest).count();
}

int64_t RoreDedReplayBufferQueue::migrateAll(RoreDedFileBackedQueue& queue)
{
    std::set<std::string> moved;
    // The loop runs over a copy of the list, so add is not blocked during the moves. An event
    // added meanwhile is not in `moved` and stays listed.
    for (const std::string& name : items()) {
        // An event is dropped from the buffer only once it is in the queue's folder.
        if (queue.moveIn(*m_folder, name).success)
            moved.insert(name);
    }
    std::lock_guard lock(m_itemsLock);
    std::erase_if(m_items, [&](const std::string& name) { return moved.contains(name); });
    return static_cast<int64_t>(moved.size());
}

void RoreDedReplayBufferQueue::clear()
{
    std::vector<std::string> removed;
    {
        std::lock_guard lock(m_itemsLock);
        removed.swap(m_items);
    }
    for (const std::string& name : removed)
        deleteRecordFile(*m_folder, name);
}
