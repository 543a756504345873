/*
 * Runs a piece of code while holding a lock file in the storage folder and a recursive mutex. The
 * outermost call on a thread takes the file lock, then the mutex, and records its thread id, by
 * which nested calls know to skip the file lock. Leaving the outermost call undoes this in
 * reverse.
 */
#include "RoreDed/Storage/SurveyStateCoordinator.h"

#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/SharedPerFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr const char* lockFileName = "roreded.surveyState.lock";

// Takes the exclusive lock; the open descriptor, or -1 when it could not be opened or locked.
int lockFolder(const platformfiles::PrivateFolder& folder)
{
    int descriptor = ::openat(folder.descriptor(), lockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A flock needs no write access: a lock file on a read-only volume still coordinates.
    if (descriptor < 0 && (errno == EROFS || errno == EACCES))
        descriptor = ::openat(folder.descriptor(), lockFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    // flock may be interrupted by a signal while it waits, and only then is it tried again.
    int result = 0;
    do {
        result = ::flock(descriptor, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

void unlockFolder(int descriptor)
{
    ::flock(descriptor, LOCK_UN);
    ::close(descriptor);
}

} // namespace

std::shared_ptr<SurveyStateCoordinator> SurveyStateCoordinator::forFolder(
    std::shared_ptr<const platformfiles::PrivateFolder> folder)
{
    // The reference is taken before the lambda can move the pointer away; the folder object itself
    // does not move.
    const platformfiles::PrivateFolder& opened = *folder;
    return sharedPerFolder<SurveyStateCoordinator>(
        opened, [&] { return std::make_shared<SurveyStateCoordinator>(std::move(folder)); });
}

void SurveyStateCoordinator::run(const std::function<void(bool coordinated)>& body)
{
    // Only this thread sets the section's thread to its own id.
    bool outermost = m_sectionThread.load(std::memory_order_relaxed) != std::this_thread::get_id();
    // A nested call must not lock again: it would open the file anew, and its flock would wait for
    // the one this thread already holds.
    int descriptor = outermost ? lockFolder(*m_folder) : -1;
    std::lock_guard lock(m_mutex);
    if (outermost) {
        m_sectionThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
        // Set only by the outermost call, so nested bodies are told the same answer.
        m_coordinated = descriptor >= 0;
        if (!m_coordinated)
            roreDedLog("[RoreDed] Unable to coordinate shared survey storage; survey progress is disabled");
    }
    // Declared after the mutex guard and so destroyed before it: the file lock is released and the
    // fields are reset while the mutex is still held, also when the body throws.
    struct Leave {
        SurveyStateCoordinator& coordinator;
        bool outermost;
        int descriptor;
        ~Leave()
        {
            if (!outermost)
                return;
            if (descriptor >= 0)
                unlockFolder(descriptor);
            coordinator.m_coordinated = false;
            coordinator.m_sectionThread.store(std::thread::id(), std::memory_order_relaxed);
        }
    } leave{*this, outermost, descriptor};
    body(m_coordinated);
}
