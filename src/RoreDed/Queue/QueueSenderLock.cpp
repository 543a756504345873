#include "RoreDed/Queue/QueueSenderLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::unique_ptr<QueueSenderLock> QueueSenderLock::tryTake(int folder)
{
    bool held = false;
    // A description of its own for every lock: flock locks belong to open file descriptions, so two queue objects
    // of one process exclude each other as two processes do.
    std::unique_ptr<QueueSenderLock> lock(new QueueSenderLock([&] {
        int descriptor = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0)
            return -1;
        int result = 0;
        do
            result = ::flock(descriptor, LOCK_EX | LOCK_NB);
        while (result != 0 && errno == EINTR);
        if (result != 0) {
            held = errno == EWOULDBLOCK;
            ::close(descriptor);
            return -1;
        }
        return descriptor;
    }));
    return held ? nullptr : std::move(lock);
}

std::unique_ptr<QueueSenderLock> QueueSenderLock::unguarded()
{
    return std::unique_ptr<QueueSenderLock>(new QueueSenderLock());
}

QueueSenderLock::QueueSenderLock(const std::function<int()>& open) : m_descriptor(open) {}

QueueSenderLock::~QueueSenderLock()
{
    release();
}

void QueueSenderLock::release()
{
    // Unlocked before it is closed: a child forked meanwhile shares the description, and closing alone would leave
    // the lock with it until it ends.
    m_descriptor.close([](int descriptor) { ::flock(descriptor, LOCK_UN); });
}
