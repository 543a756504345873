#include "RoreDed/Queue/RoreDedReplayBufferQueue.h"

#include "RoreDed/Queue/RecordFiles.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedFiles.h"
#include "RoreDed/Utils/RoreDedUUID.h"

RoreDedReplayBufferQueue::RoreDedReplayBufferQueue(std::filesystem::path queue)
    : m_queue(std::move(queue))
{
    deleteSafely(m_queue);
    m_private = prepareRecordFolder(m_queue);
}

bool RoreDedReplayBufferQueue::add(const RoreDedData& data)
{
    if (!m_private)
        return false;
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
