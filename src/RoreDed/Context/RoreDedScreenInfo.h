#pragma once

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
// it has no screen). Safe to set and read from any thread.
class RoreDedScreenInfo {
public:
    void setScreenSize(std::optional<RoreDedScreenSize> size)
    {
        std::lock_guard lock(m_mutex);
        m_size = size;
    }
    std::optional<RoreDedScreenSize> screenSize() const
    {
        std::lock_guard lock(m_mutex);
        return m_size;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<RoreDedScreenSize> m_size;
};
