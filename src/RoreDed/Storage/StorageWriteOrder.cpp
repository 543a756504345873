/*
 * Keeps the newest value of each key on disk although flushed files may arrive out of order. A
 * write gets its number from decide and later comes to land with that number, while remove takes a
 * number of its own and so outdates the writes before it. One lock covers the counters and the
 * renames, so the order checked is the order on disk.
 */
#include "RoreDed/Storage/StorageWriteOrder.h"

uint64_t StorageWriteOrder::decide(StorageKey key, std::shared_ptr<const std::string> bytes)
{
    std::lock_guard lock(m_lock);
    KeyWrites& writes = m_keys[key];
    writes.pending = std::move(bytes);
    return ++writes.decided;
}

std::shared_ptr<const std::string> StorageWriteOrder::pending(StorageKey key) const
{
    std::lock_guard lock(m_lock);
    auto writes = m_keys.find(key);
    return writes == m_keys.end() ? nullptr : writes->second.pending;
}

std::optional<std::string> StorageWriteOrder::land(int folder, StorageKey key, uint64_t sequence,
                                                   const FlushedFile& file)
{
    // A rename, never a flush, under the lock.
    std::lock_guard lock(m_lock);
    // With writes 1 and 2 decided and 2 landed first, landed is 2, so write 1 is discarded when it
    // arrives.
    KeyWrites& writes = m_keys[key];
    if (writes.decided == sequence)
        writes.pending.reset();
    if (sequence < writes.landed) {
        discardFlushedFile(folder, file);
        return std::nullopt;
    }
    std::optional<std::string> error = placeFlushedFile(folder, file, std::string(rawValue(key)));
    // After a failure landed stays as it was, so an earlier write that is still under way may yet
    // land.
    if (!error)
        writes.landed = sequence;
    return error;
}

std::optional<std::string> StorageWriteOrder::remove(int folder, StorageKey key)
{
    std::lock_guard lock(m_lock);
    KeyWrites& writes = m_keys[key];
    writes.pending.reset();
    // With two writes decided, this sets both counters to 3: writes 1 and 2 are then below landed,
    // and the next write gets 4.
    writes.landed = ++writes.decided;
    return removeEntry(folder, std::string(rawValue(key)));
}
