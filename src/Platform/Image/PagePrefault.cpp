#include "Platform/Image/PagePrefault.h"

#include <cstdint>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

void PagePrefault::start(void* data, std::size_t bytes) noexcept
{
    if (m_started)
        return;
    m_started = true;
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Whole pages inside the buffer only, never memory beside it.
    const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end <= begin)
        return;
    try {
        m_thread = std::thread([begin, end] {
            // Writable and zeroed, as a first write would leave them; refused by older kernels, which changes nothing.
            (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
        });
    } catch (const std::system_error&) {
    }
}

void PagePrefault::finish() noexcept
{
    if (m_thread.joinable())
        m_thread.join();
}
