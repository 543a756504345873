/*
 * Keeps a list of names in memory in step with a folder of record files. An add puts the file in
 * place first and lists its name afterwards; a pop takes the names off the list first and deletes
 * the files later. The sets m_placing and m_popping cover the gap between those steps, so that a
 * reload does not list such a file a second time. A sender claims the folder, peeks at a batch and
 * removes the ids it is done with, and the claim is also where records from other writers may be
 * picked up.
 */
#include "RoreDed/Queue/RoreDedFileBackedQueue.h"

#include "RoreDed/Queue/QueueMigration.h"
#include "RoreDed/Queue/RecordFiles.h"
#include "RoreDed/Runtime/RoreDedLog.h"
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
    m_folder = openRecordFolder(m_queue);
    load(oldQueues);
}

RoreDedFileBackedQueue::RoreDedFileBackedQueue(const std::shared_ptr<const platformfiles::PrivateFolder>& storageFolder,
                                               std::filesystem::path queue,
                                               const std::vector<std::filesystem::path>& oldQueues,
                                               std::optional<int64_t> maxSize)
    : m_queue(std::move(queue))
    , m_maxSize(maxSize)
{
    m_folder = openRecordFolder(storageFolder, m_queue.filename().string());
    load(oldQueues);
}

void RoreDedFileBackedQueue::load(const std::vector<std::filesystem::path>& oldQueues)
{
    // With a refused folder m_presence stays null as well, which is why claimForSending tests
    // m_folder before using it.
    if (!m_folder)
        return;
    m_presence = std::make_unique<QueueFolderPresence>(m_folder->descriptor());
    std::error_code error;
    for (const std::filesystem::path& old : oldQueues) {
        // symlink_status describes the entry itself, so a link to a folder does not count as a
        // directory here. The overload with an error code does not throw for a missing path, which
        // is then skipped.
        std::filesystem::file_status status = std::filesystem::symlink_status(old, error);
        if (!std::filesystem::exists(status))
            continue;
        if (std::filesystem::is_directory(status))
            migrateOldQueueFolder(m_queue, old);
        else
            migrateOldQueue(m_queue, old);
    }
    // Comes after the migrations so that the records they moved in are listed together with those
    // already there.
    reloadFromDisk();
}

void RoreDedFileBackedQueue::reloadFromDisk()
{
    if (!m_folder)
        return;
    std::vector<std::string> dropped;
    {
        // Listed under the lock: an add between the listing and the new list would otherwise be forgotten.
        std::lock_guard lock(m_itemsLock);
        RoreDedExpected<std::vector<std::string>, std::error_code> listed
            = contentsSortedByCreation(m_folder->descriptor());
        if (!listed) {
            roreDedLog("Failed to load files for queue " + listed.error().message());
            return;
        }
        std::vector<std::string> names = std::move(listed).value();
        // A pop has these already, though their files are still there, and an add is about to list these.
        std::erase_if(names,
                      [&](const std::string& name) { return m_popping.contains(name) || m_placing.contains(name); });
        size_t drop = 0;
        // With a maximum of 3 and 5 names, drop is 2: the first two names, the oldest, are deleted
        // and the last three are kept. Comparing first keeps the unsigned subtraction from
        // wrapping when there are fewer names than the maximum.
        if (m_maxSize && static_cast<int64_t>(names.size()) > *m_maxSize)
            drop = names.size() - static_cast<size_t>(*m_maxSize);
        dropped.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(drop));
        m_items.assign(names.begin() + static_cast<std::ptrdiff_t>(drop), names.end());
    }
    // The files are deleted after the lock is released, so adds do not wait for the disk.
    for (const std::string& name : dropped)
        deleteRecordFile(*m_folder, name);
    if (!dropped.empty())
        roreDedLog("Dropped " + std::to_string(dropped.size()) + " oldest cached records to enforce queue capacity");
}

std::shared_ptr<QueueSenderLock> RoreDedFileBackedQueue::claimForSending()
{
    if (!m_folder)
        return QueueSenderLock::unguarded();
    std::shared_ptr<QueueSenderLock> lock = QueueSenderLock::tryTake(m_folder->descriptor());
    if (!lock) {
        // Someone else holding the lock proves that the folder is shared, so the next claim that
        // finds nobody there reloads.
        m_othersSeen = true;
        return nullptr;
    }
    bool others = m_presence->othersPresent();
    // exchange stores the present state and returns the previous one, so othersLeft is true for
    // one claim only: after true then false it triggers a reload, and the next claim sees false
    // twice.
    bool othersLeft = m_othersSeen.exchange(others) && !others;
    if (!others && (othersLeft || depth() == 0))
        reloadFromDisk();
    return lock;
}

// Counts listed names only; records still being placed or popped are left out.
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
    // A limit given by the caller is raised to at least 1, so 0 or -5 still leaves room for the
    // new record. The queue's own m_maxSize is used as it is.
    std::optional<int64_t> limit = maxSize ? std::optional<int64_t>(std::max<int64_t>(1, *maxSize)) : m_maxSize;
    // A version 7 UUID starts with its timestamp, so names sort by time, which helps when the
    // listing has to fall back on name order.
    return store(RoreDedUUID::v7().toString(), limit, [&](const std::string& name) {
        std::error_code error = writeRecordFile(m_folder->descriptor(), name, data);
        if (error)
            roreDedLog("Could not write file " + error.message());
        return !error;
    });
}

RoreDedFileBackedQueue::AddResult RoreDedFileBackedQueue::moveIn(const platformfiles::PrivateFolder& from,
                                                                 const std::string& name)
{
    return store(name, m_maxSize, [&](const std::string&) {
        std::error_code error = moveRecordFile(from.descriptor(), name, m_folder->descriptor());
        if (error)
            roreDedLog("Could not move file " + name + " " + error.message());
        return !error;
    });
}

RoreDedFileBackedQueue::AddResult RoreDedFileBackedQueue::store(std::string name, std::optional<int64_t> limit,
                                                                const std::function<bool(const std::string&)>& place)
{
    AddResult result;
    if (!m_folder)
        return result;
    {
        std::lock_guard lock(m_itemsLock);
        // Announced before the file exists: a reload that saw the file in the meantime would list
        // it, and the push_back below would then list it twice.
        m_placing.insert(name);
    }
    // Written without the lock, so that adds from many threads write at once and a fork never waits for a write.
    bool placed = place(name);
    // One lock spans the change from m_placing to m_items, so a reload finds the name in one or
    // the other. A failed placement returns before the eviction, so no old record is lost for a
    // new one that was not stored.
    std::lock_guard lock(m_itemsLock);
    m_placing.erase(name);
    if (!placed)
        return result;
    // With a limit of 3 and 3 names listed, the front goes and the count stays 3. One add evicts
    // at most one record, so a list of 5 under a limit of 2 stays at 5.
    if (limit && static_cast<int64_t>(m_items.size()) >= *limit && !m_items.empty()) {
        result.evicted = m_items.front();
        m_items.erase(m_items.begin());
        deleteRecordFile(*m_folder, *result.evicted);
    }
    m_items.push_back(std::move(name));
    result.success = true;
    return result;
}

// Reads files without touching m_items. The caller applies the outcome to the list, because a peek
// leaves the names listed while a pop has already taken them off.
RoreDedFileBackedQueue::Loaded RoreDedFileBackedQueue::loadEntries(const std::vector<std::string>& names, size_t count,
                                                                    size_t byteLimit)
{
    // unreadFrom starts at the end, meaning nothing is left over. Stopping at `count` does not
    // change it; pop relies on it and therefore passes the number of names as the count.
    Loaded loaded{{}, {}, names.size()};
    size_t bytes = 0;
    for (size_t index = 0; index < names.size() && loaded.entries.size() < count; ++index) {
        const std::string& name = names[index];
        const auto where = [&] { return fileURLText(m_queue / name); };
        // With a byteLimit of 100 and 70 bytes read, 30 remain. When the first record alone took
        // 150, std::min turns the remainder into 0 instead of letting it wrap to a huge number.
        const size_t room = loaded.entries.empty() ? maximumRecordBytes : byteLimit - std::min(bytes, byteLimit);
        RoreDedExpected<RoreDedData, std::error_code> read = readRecordFile(m_folder->descriptor(), name, room);
        if (read) {
            bytes += read.value().size();
            // Applies only once the batch holds something. A first record refused here exceeds
            // maximumRecordBytes itself, so it falls through to the last branch and is deleted;
            // kept, it would block the front of the queue for good.
            loaded.entries.push_back({name, std::move(read).value()});
        } else if (read.error() == std::errc::file_too_large && !loaded.entries.empty()) {
            // Refused from its size, unread: it starts the next batch, where a record over the limit goes alone.
            loaded.unreadFrom = index;
            break;
        } else if (read.error() == std::errc::no_such_file_or_directory) {
            roreDedLog("File " + where() + " does not exist");
            loaded.pruned.push_back(name);
        } else if (isTemporarilyUnavailable(read.error())) {
            roreDedLog("File " + where() + " is temporarily unavailable, will retry " + read.error().message());
            loaded.unreadFrom = index;
            break;
        } else {
            roreDedLog("File " + where() + " is corrupted " + read.error().message());
            deleteRecordFile(*m_folder, name);
            loaded.pruned.push_back(name);
        }
    }
    return loaded;
}

std::vector<RoreDedFileBackedQueue::Entry> RoreDedFileBackedQueue::peekEntries(size_t count, size_t byteLimit)
{
    // items() returns a copy, so the files are read without holding the lock.
    Loaded loaded = loadEntries(items(), count, byteLimit);
    if (!loaded.pruned.empty()) {
        std::set<std::string> pruned(loaded.pruned.begin(), loaded.pruned.end());
        std::lock_guard lock(m_itemsLock);
        // Pruned by name and not by position, since adds, evictions or removals may have shifted
        // the list during the read.
        std::erase_if(m_items, [&](const std::string& name) { return pruned.contains(name); });
    }
    return std::move(loaded.entries);
}

std::vector<RoreDedData> RoreDedFileBackedQueue::peek(size_t count)
{
    std::vector<RoreDedData> data;
    for (Entry& entry : peekEntries(count))
        data.push_back(std::move(entry.data));
    return data;
}

bool RoreDedFileBackedQueue::deleteAt(size_t index)
{
    std::string name;
    {
        std::lock_guard lock(m_itemsLock);
        // A refused folder leaves m_items empty, so this test also returns before m_folder would
        // be dereferenced.
        if (index >= m_items.size())
            return false;
        name = std::move(m_items[index]);
        m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index));
    }
    deleteRecordFile(*m_folder, name);
    return true;
}

std::vector<RoreDedFileBackedQueue::Entry> RoreDedFileBackedQueue::pop(size_t count)
{
    std::vector<std::string> taken;
    {
        std::lock_guard lock(m_itemsLock);
        auto end = m_items.begin() + static_cast<std::ptrdiff_t>(std::min(count, m_items.size()));
        taken.assign(std::make_move_iterator(m_items.begin()), std::make_move_iterator(end));
        m_items.erase(m_items.begin(), end);
        // Recorded under the same lock that takes the names off the list, so a reload cannot run
        // between the two.
        m_popping.insert(taken.begin(), taken.end());
    }
    Loaded loaded = loadEntries(taken, taken.size());
    // The files must be gone before the names leave m_popping, or a reload in between would list
    // them again.
    for (const Entry& entry : loaded.entries)
        deleteRecordFile(*m_folder, entry.id);
    std::lock_guard lock(m_itemsLock);
    for (const std::string& name : taken)
        m_popping.erase(name);
    // If four names were taken and the read stopped at index 2, the last two return to the front,
    // ahead of records added meanwhile. A complete read gives an empty range and inserts nothing.
    m_items.insert(m_items.begin(), taken.begin() + static_cast<std::ptrdiff_t>(loaded.unreadFrom), taken.end());
    return std::move(loaded.entries);
}

void RoreDedFileBackedQueue::remove(const std::vector<std::string>& ids)
{
    std::set<std::string> wanted(ids.begin(), ids.end());
    std::vector<std::string> removed;
    {
        std::lock_guard lock(m_itemsLock);
        // The predicate also collects what it drops, so files are deleted for listed names only:
        // asked for a and x while a and b are listed, it deletes a alone.
        std::erase_if(m_items, [&](const std::string& name) {
            if (!wanted.contains(name))
                return false;
            removed.push_back(name);
            return true;
        });
    }
    for (const std::string& name : removed)
        deleteRecordFile(*m_folder, name);
}

void RoreDedFileBackedQueue::clear()
{
    std::vector<std::string> removed;
    {
        std::lock_guard lock(m_itemsLock);
        // The swap empties the list in one short step under the lock. A record still being placed
        // is not in it, so it is listed afterwards and survives the clear.
        removed.swap(m_items);
    }
    for (const std::string& name : removed)
        deleteRecordFile(*m_folder, name);
}
