#include "RoreDed/Queue/QueueFolderPresence.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

struct flock firstByte(short type)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return range;
}

// A description of the folder with the shared lock on it, or -1.
int markPresence(int folder)
{
    int descriptor = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct flock shared = firstByte(F_RDLCK);
    if (descriptor >= 0 && ::fcntl(descriptor, F_OFD_SETLK, &shared) != 0) {
        ::close(descriptor);
        descriptor = -1;
    }
    return descriptor;
}

} // namespace

QueueFolderPresence::QueueFolderPresence(int folder)
    : m_folder(folder)
    , m_descriptor(markPresence(folder))
{
}

QueueFolderPresence::~QueueFolderPresence()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

bool QueueFolderPresence::othersPresent() const
{
    // An exclusive lock would conflict with every shared one but this description's own.
    struct flock probe = firstByte(F_WRLCK);
    return m_descriptor >= 0 && ::fcntl(m_descriptor, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void QueueFolderPresence::forgetParentsMark()
{
    // The inherited description is the parent's mark: the parent keeps it, and this process marks itself once it
    // uses the client.
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

void QueueFolderPresence::markAgainInChild(bool clientWorks)
{
    if (clientWorks)
        m_descriptor = markPresence(m_folder);
}
