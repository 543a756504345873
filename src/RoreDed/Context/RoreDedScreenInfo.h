#pragma once

#include "RoreDed/Runtime/GatedLock.h"

#include <mutex>
#include <optional>

// The size of a screen in logical pixels (points).
struct RoreDedScreenSize {
    double width = 0;
    double height = 0;

    bool operator==(const RoreDedScreenSize&) const = default;
};

// What the hosting application tells the client about the screen it shows on. The client has no windows of its
// own, so the application sets the primary screen's size at start and again whenever it changes (nothing while
// it has no screen). Safe to set and read from any thread, and across fork() (see GatedLock).
class RoreDedScreenInfo {
public:
    void setScreenSize(std::optional<RoreDedScreenSize> size)
    {
        roreded::GatedLock lock(m_mutex);
        if (lock)
            m_size = size;
    }
    std::optional<RoreDedScreenSize> screenSize() const
    {
        roreded::GatedLock lock(m_mutex);
        return lock ? m_size : std::nullopt;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<RoreDedScreenSize> m_size;
};
