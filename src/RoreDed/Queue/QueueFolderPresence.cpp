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

// Marked before the fork hook exists: in a child, marking first gives the child its own state, hooks included.
QueueFolderPresence::QueueFolderPresence(int folder)
    : m_folder(folder)
    , m_mark(std::in_place, [folder] { return markPresence(folder); })
{
}

bool QueueFolderPresence::othersPresent() const
{
    // An exclusive lock would conflict with every shared one but this description's own.
    struct flock probe = firstByte(F_WRLCK);
    int descriptor = m_mark ? m_mark->get() : -1;
    return descriptor >= 0 && ::fcntl(descriptor, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void QueueFolderPresence::markAgainInChild(bool clientWorks)
{
    // The inherited description was the parent's mark, closed here at the fork: the parent keeps it, and this
    // process marks itself once it uses the client.
    if (clientWorks)
        m_mark.emplace([folder = m_folder] { return markPresence(folder); });
}
