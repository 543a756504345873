#include "Platform/SingleInstance/FileLock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

FileLock::FileLock(std::filesystem::path path) : m_path(std::move(path)) {}

FileLock::~FileLock() { unlock(); }

FileLock::Outcome FileLock::tryLock()
{
    if (isLocked())
        return Outcome::locked;
    // O_NOFOLLOW: a link put in the lock's place would lead the lock somewhere else.
    const int descriptor = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return Outcome::refused;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        ::close(descriptor);
        return Outcome::refused;
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(descriptor);
        return held ? Outcome::heldElsewhere : Outcome::refused;
    }
    m_descriptor = descriptor;
    return Outcome::locked;
}

void FileLock::unlock()
{
    if (!isLocked())
        return;
    // The file stays: removing it could let a waiter lock a file that no longer has a name while a newcomer locks
    // a new one under that name.
    ::close(m_descriptor);
    m_descriptor = -1;
}
