#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

// A value that another thread delivers once; tests wait for it with a time limit.
template<typename T>
class Awaited {
public:
    void set(T value)
    {
        {
            std::lock_guard lock(m_mutex);
            m_value = std::move(value);
        }
        m_ready.notify_all();
    }

    // The value, or nothing when it did not come in time.
    std::optional<T> wait(std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait_for(lock, timeout, [&] { return m_value.has_value(); });
        return m_value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::optional<T> m_value;
};
