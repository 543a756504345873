#pragma once

#include "RoreDed/Runtime/RoreDedLog.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

// Switches the client's diagnostics on for one test and collects the lines instead of printing them; restores
// the previous switch and sink when it goes. The lines live in state the sink shares: a client thread may still be
// running the sink it fetched just before the capture went, and must find somewhere to write.
class LogCapture {
public:
    LogCapture()
        : m_wasEnabled(debugLogEnabled())
    {
        m_previousSink = setRoreDedLogSink([captured = m_captured](const std::string& line) {
            std::lock_guard lock(captured->mutex);
            captured->lines.push_back(line);
        });
        setDebugLogEnabled(true);
    }
    ~LogCapture()
    {
        setDebugLogEnabled(m_wasEnabled);
        setRoreDedLogSink(std::move(m_previousSink));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_captured->mutex);
        return m_captured->lines;
    }

    bool contains(const std::string& line) const
    {
        std::lock_guard lock(m_captured->mutex);
        for (const std::string& each : m_captured->lines)
            if (each == line)
                return true;
        return false;
    }

    // Waits until a line equal to the text was written; false when the time ran out first.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!contains(line)) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    size_t count(const std::string& line) const
    {
        std::lock_guard lock(m_captured->mutex);
        return static_cast<size_t>(std::count(m_captured->lines.begin(), m_captured->lines.end(), line));
    }

    void clear()
    {
        std::lock_guard lock(m_captured->mutex);
        m_captured->lines.clear();
    }

private:
    struct Captured {
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    bool m_wasEnabled;
    RoreDedLogSink m_previousSink;
    std::shared_ptr<Captured> m_captured = std::make_shared<Captured>();
};
