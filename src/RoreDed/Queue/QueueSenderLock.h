#pragma once

#include "RoreDed/Runtime/MarkingDescriptor.h"

#include <functional>
#include <memory>

// The right to send a queue folder's records, held by one queue object at a time across processes: an exclusive
// advisory lock (flock) on the folder itself, so the folder holds nothing but records. The kernel drops it with its
// descriptor however the holder ends, so a sender killed in the middle of an upload blocks no one. A child forked
// without exec never holds its parent's lock: it lets go of its copy at the fork, and releasing it there does
// nothing.
class QueueSenderLock {
public:
    // The lock of the folder open as `folder`, or nothing while another sender holds it. A folder that cannot be
    // opened again gives a lock that guards nothing: records are better sent twice than never.
    static std::unique_ptr<QueueSenderLock> tryTake(int folder);
    // A lock that guards nothing, for a queue without a folder to send from.
    static std::unique_ptr<QueueSenderLock> unguarded();
    ~QueueSenderLock();
    QueueSenderLock(const QueueSenderLock&) = delete;
    QueueSenderLock& operator=(const QueueSenderLock&) = delete;

    // Lets the next sender in; the lock's end, also when it is not called.
    void release();

private:
    QueueSenderLock() = default;
    explicit QueueSenderLock(const std::function<int()>& open);

    MarkingDescriptor m_descriptor;
};
