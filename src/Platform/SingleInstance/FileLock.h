#pragma once

#include <filesystem>

// An exclusive advisory lock (flock) on a file of this user's. The system drops it when the process ends, however
// it ends, so a lock is never left behind by a crash. Locks taken through two FileLock objects exclude each other,
// also within one process.
class FileLock {
public:
    enum class Outcome {
        locked, // this object holds the lock
        heldElsewhere, // another holder has it now
        refused, // the file cannot be made or opened, is not a plain file, or belongs to another user
    };

    explicit FileLock(std::filesystem::path path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Does not block. Taking a lock this object already holds succeeds at once.
    Outcome tryLock();
    void unlock();
    bool isLocked() const { return m_descriptor >= 0; }

private:
    std::filesystem::path m_path;
    int m_descriptor = -1;
};
