#pragma once

#include <cstddef>
#include <thread>

// Faults in a large buffer's pages on another thread, while the thread that will fill it is busy elsewhere:
// memory fresh from the kernel otherwise takes one page fault every 4 KB on first touch, on the filling thread.
// A JPEG decoder filling a 30 MB picture spent a tenth of its time in those faults.
class PagePrefault {
public:
    PagePrefault() = default;
    // Waits for the pages, if they are still being faulted in.
    ~PagePrefault() { finish(); }
    PagePrefault(const PagePrefault&) = delete;
    PagePrefault& operator=(const PagePrefault&) = delete;

    // Starts faulting in the whole pages of [data, data + bytes), which must stay allocated until `finish`. Once
    // only; nothing happens where no thread can be started or the kernel cannot prefault (before Linux 5.14): the
    // filling thread then takes the faults itself, as it would have.
    void start(void* data, std::size_t bytes) noexcept;

    // Waits until the pages are in.
    void finish() noexcept;

private:
    std::thread m_thread;
    bool m_started = false;
};
