#pragma once

#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// The most recent exception steps (breadcrumbs such as "opened settings"), bounded by the byte length of their
// JSON: the oldest go first when a new one does not fit. Every change is told to the listener with the full
// list, one change at a time and in order, never while the buffer's data lock is held. Safe from any thread.
class RoreDedExceptionStepsBuffer {
public:
    using StepsChanged = std::function<void(const std::vector<RoreDedProperties>& steps)>;

    // A negative budget is stored as 0, which refuses every step.
    explicit RoreDedExceptionStepsBuffer(int64_t maxBytes, StepsChanged onStepsChanged = nullptr);

    // Stores the step, sanitised, when it has a non-empty text "$message", a text or number "$timestamp", and
    // its JSON fits the whole budget; answers whether it was stored. A closed buffer stores nothing.
    bool add(const RoreDedProperties& step);
    // The buffered steps, oldest first.
    std::vector<RoreDedProperties> getAttachable() const;
    // Empties and closes the buffer, and tells the listener an empty list.
    void clear();

private:
    struct Entry {
        RoreDedProperties step;
        int64_t bytes = 0;
    };

    void trimToMaxBytesLocked();
    std::vector<RoreDedProperties> stepsLocked() const;

    mutable roreded::GatedMutex m_lock;
    std::vector<Entry> m_entries;
    int64_t m_totalBytes = 0;
    const int64_t m_maxBytes;
    const StepsChanged m_onStepsChanged;
    // Held across a change and its notification, always taken before m_lock.
    roreded::GatedMutex m_notifyLock;
    bool m_closed = false;
};
