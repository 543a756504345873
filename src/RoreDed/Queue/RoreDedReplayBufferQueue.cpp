#include "RoreDed/Queue/RoreDedReplayBufferQueue.h"

#include "RoreDed/Queue/RecordFiles.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedFiles.h"
#include "RoreDed/Utils/RoreDedUUID.h"

RoreDedReplayBufferQueue::RoreDedReplayBufferQueue(std::filesystem::path queue)
    : m_queue(std::move(queue))
{
    deleteSafely(m_queue);
    std::error_code error;
    std::filesystem::create_directories(m_queue, error);
    if (error)
        roreDedLog("Error trying to create replay buffer folder " + error.message());
}

bool RoreDedReplayBufferQueue::add(const RoreDedData& data)
{
    std::string name = RoreDedUUID::v7().toString();
    if (std::error_code error = writeRecordFile(m_queue / name, data)) {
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
