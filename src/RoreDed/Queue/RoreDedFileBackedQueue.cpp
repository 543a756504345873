#include "RoreDed/Queue/RoreDedFileBackedQueue.h"

#include "RoreDed/Queue/QueueMigration.h"
#include "RoreDed/Queue/RecordFiles.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedFiles.h"
#include "RoreDed/Utils/RoreDedUUID.h"

#include <algorithm>
#include <set>

namespace {

// A permission problem may pass (the file is being restored, a sandbox rule changes); anything else is lasting.
bool isTemporarilyUnavailable(const std::error_code& error)
{
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

} // namespace

RoreDedFileBackedQueue::RoreDedFileBackedQueue(std::filesystem::path queue,
                                               const std::vector<std::filesystem::path>& oldQueues,
                                               std::optional<int64_t> maxSize)
    : m_queue(std::move(queue))
    , m_maxSize(maxSize)
{
    if (!prepareRecordFolder(m_queue))
        return;
    m_private = true;
    std::error_code error;
    for (const std::filesystem::path& old : oldQueues) {
        std::filesystem::file_status status = std::filesystem::symlink_status(old, error);
        if (!std::filesystem::exists(status))
            continue;
        if (std::filesystem::is_directory(status))
            migrateOldQueueFolder(m_queue, old);
        else
            migrateOldQueue(m_queue, old);
    }
    reindexFromDisk();
}

void RoreDedFileBackedQueue::reindexFromDisk()
{
    RoreDedExpected<std::vector<std::string>, std::error_code> listed = contentsSortedByCreation(m_queue);
    if (!listed) {
        roreDedLog("Failed to load files for queue " + listed.error().message());
        return;
    }
    std::vector<std::string> names = std::move(listed).value();
    size_t drop = 0;
    if (m_maxSize && static_cast<int64_t>(names.size()) > *m_maxSize)
        drop = names.size() - static_cast<size_t>(*m_maxSize);
    {
        std::lock_guard lock(m_itemsLock);
        m_items.assign(names.begin() + static_cast<std::ptrdiff_t>(drop), names.end());
    }
    for (size_t index = 0; index < drop; ++index)
        deleteSafely(m_queue / names[index]);
    if (drop > 0)
        roreDedLog("Dropped " + std::to_string(drop) + " oldest cached records to enforce queue capacity");
}

int64_t RoreDedFileBackedQueue::depth() const
{
    std::lock_guard lock(m_itemsLock);
    return static_cast<int64_t>(m_items.size());
}

std::vector<std::string> RoreDedFileBackedQueue::items() const
{
    std::lock_guard lock(m_itemsLock);
    return m_items;
}

RoreDedFileBackedQueue::AddResult RoreDedFileBackedQueue::add(const RoreDedData& data, std::optional<int64_t> maxSize)
{
    std::string name = RoreDedUUID::v7().toString();
    std::optional<int64_t> limit = maxSize ? std::optional<int64_t>(std::max<int64_t>(1, *maxSize)) : m_maxSize;
    AddResult result;
    if (!m_private)
        return result;
    std::lock_guard lock(m_itemsLock);
    if (std::error_code error = writeRecordFile(m_queue / name, data)) {
        roreDedLog("Could not write file " + error.message());
        return result;
    }
    if (limit && static_cast<int64_t>(m_items.size()) >= *limit && !m_items.empty()) {
        result.evicted = m_items.front();
        m_items.erase(m_items.begin());
        deleteSafely(m_queue / *result.evicted);
    }
    m_items.push_back(std::move(name));
    result.success = true;
    return result;
}

std::vector<RoreDedFileBackedQueue::Entry> RoreDedFileBackedQueue::peekEntries(size_t count)
{
    std::vector<std::string> names = items();
    std::vector<Entry> entries;
    std::set<std::string> pruned;
    for (const std::string& name : names) {
        if (entries.size() >= count)
            break;
        std::filesystem::path path = m_queue / name;
        RoreDedExpected<RoreDedData, std::error_code> read = readRecordFile(path);
        if (read) {
            entries.push_back({name, std::move(read).value()});
        } else if (read.error() == std::errc::no_such_file_or_directory) {
            roreDedLog("File " + fileURLText(path) + " does not exist");
            pruned.insert(name);
        } else if (isTemporarilyUnavailable(read.error())) {
            roreDedLog("File " + fileURLText(path) + " is temporarily unavailable, will retry " + read.error().message());
            break;
        } else {
            roreDedLog("File " + fileURLText(path) + " is corrupted " + read.error().message());
            deleteSafely(path);
            pruned.insert(name);
        }
    }
    if (!pruned.empty()) {
        std::lock_guard lock(m_itemsLock);
        std::erase_if(m_items, [&](const std::string& name) { return pruned.contains(name); });
    }
    return entries;
}

void RoreDedFileBackedQueue::remove(const std::vector<std::string>& ids)
{
    std::set<std::string> wanted(ids.begin(), ids.end());
    std::vector<std::string> removed;
    {
        std::lock_guard lock(m_itemsLock);
        std::erase_if(m_items, [&](const std::string& name) {
            if (!wanted.contains(name))
                return false;
            removed.push_back(name);
            return true;
        });
    }
    for (const std::string& name : removed)
        deleteSafely(m_queue / name);
}
