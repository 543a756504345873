#include "RoreDed/Queue/QueueSenderLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::unique_ptr<QueueSenderLock> QueueSenderLock::tryTake(int folder)
{
    // A description of its own for every lock: flock locks belong to open file descriptions, so two queue objects
    // of one process exclude each other as two processes do.
    int descriptor = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return unguarded();
    int result = 0;
    do
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        bool held = errno == EWOULDBLOCK;
        ::close(descriptor);
        return held ? nullptr : unguarded();
    }
    return std::unique_ptr<QueueSenderLock>(new QueueSenderLock(descriptor));
}

std::unique_ptr<QueueSenderLock> QueueSenderLock::unguarded()
{
    return std::unique_ptr<QueueSenderLock>(new QueueSenderLock(-1));
}

QueueSenderLock::QueueSenderLock(int descriptor)
    : m_descriptor(descriptor)
    , m_forkHook({}, [this] { forgetInChild(); })
{
}

QueueSenderLock::~QueueSenderLock()
{
    release();
}

void QueueSenderLock::release()
{
    // Unlocked before it is closed: a child forked meanwhile shares the description, and closing alone would leave
    // the lock with it until it ends.
    if (int descriptor = m_descriptor.exchange(-1); descriptor >= 0) {
        ::flock(descriptor, LOCK_UN);
        ::close(descriptor);
    }
}

void QueueSenderLock::forgetInChild()
{
    // The parent's lock: only its copy of the description goes, so the parent keeps the lock, and the lock goes when
    // the parent lets go, whether or not this process still lives.
    if (int descriptor = m_descriptor.exchange(-1); descriptor >= 0)
        ::close(descriptor);
}
