#pragma once

#include "RoreDed/Runtime/GatedLock.h"

#include "Platform/Files/PrivateFolders.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Serialises survey-state sections over one storage folder: within the process by a recursive lock, across
// processes by an exclusive flock on "roreded.surveyState.lock" in the folder. A flock belongs to one open file
// description, so every storage instance over the same folder in this process shares one coordinator; two
// instances never wait for each other's lock inside the same section. The flock is waited for before the lock of
// the client, since another process may hold it as long as it pleases and a fork waits for every thread inside a
// lock of the client; sections of two threads of this process wait for each other's flock just the same.
class SurveyStateCoordinator {
public:
    // The coordinator of that folder, shared while anyone holds it.
    static std::shared_ptr<SurveyStateCoordinator> forFolder(
        std::shared_ptr<const platformfiles::PrivateFolder> folder);

    // Runs the body inside a section. Sections nest; only the outermost one takes the file lock. The body is told
    // whether the file lock is held; when it could not be taken the body runs all the same.
    void run(const std::function<void(bool coordinated)>& body);

    // Set while the shared survey epoch is being rotated, and afterwards when rotation could neither store a new
    // epoch nor revoke the old one.
    std::atomic<bool> epochUnavailable{false};

    explicit SurveyStateCoordinator(std::shared_ptr<const platformfiles::PrivateFolder> folder)
        : m_folder(std::move(folder))
    {
    }

private:
    const std::shared_ptr<const platformfiles::PrivateFolder> m_folder;
    roreded::GatedRecursiveMutex m_mutex;
    // The thread inside the outermost section, which alone takes the flock.
    std::atomic<std::thread::id> m_sectionThread{};
    bool m_coordinated = false;
};
