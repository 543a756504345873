#pragma once

#include <functional>
#include <vector>

// Holds back the disk flushes of the storage writes this thread makes while it lives, and makes them as it ends.
// Declared before a lock of the client under which a value is decided and stored, it lets the flush happen after
// the lock is let go: a fork waits for every thread holding a lock of the client, and must not wait for the disk.
// It ends as soon as that lock is let go, before the operation builds an event or runs any code of the host: a host
// killed from one of its callbacks then starts again with what the operation stored. The storage keeps its writes
// in the order they were decided and serves a held-back value to its readers at once (see RoreDedStorage::setJson).
// Only the outermost one of a thread holds anything back.
class DeferredStorageWrites {
public:
    DeferredStorageWrites();
    ~DeferredStorageWrites();
    DeferredStorageWrites(const DeferredStorageWrites&) = delete;
    DeferredStorageWrites& operator=(const DeferredStorageWrites&) = delete;

    // Runs `flush` as the outermost DeferredStorageWrites of this thread ends, or now when there is none.
    static void flushLater(std::function<void()> flush);

private:
    bool m_outermost;
    std::vector<std::function<void()>> m_flushes;
};
