#include "RoreDed/Runtime/RoreDedLog.h"

#include "RoreDed/Runtime/ForkGate.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<bool> s_debugLogEnabled{false};
std::mutex s_sinkMutex;
RoreDedLogSink s_sink;
// A thread of the parent may have held the lock at the fork; a child that says the client is off needs it.
ForkHook s_sinkForkHook{[](bool) { new (&s_sinkMutex) std::mutex; }};

void writeToStandardOutput(const std::string& line)
{
    // One write per line keeps lines from different threads whole.
    std::string withNewline = line + "\n";
    std::fwrite(withNewline.data(), 1, withNewline.size(), stdout);
    std::fflush(stdout);
}

} // namespace

void setDebugLogEnabled(bool enabled)
{
    s_debugLogEnabled.store(enabled);
}

bool debugLogEnabled()
{
    return s_debugLogEnabled.load();
}

void roreDedLog(std::string_view message)
{
    if (!debugLogEnabled())
        return;
    std::string line = message.starts_with(roreDedLogPrefix) ? std::string(message)
                                                             : std::string(roreDedLogPrefix) + std::string(message);
    RoreDedLogSink sink;
    ForkGate::catchUpAfterFork();
    {
        std::lock_guard lock(s_sinkMutex);
        sink = s_sink;
    }
    try {
        if (sink)
            sink(line);
        else
            writeToStandardOutput(line);
    } catch (...) {
        // A diagnostic must never become the caller's failure.
    }
}

RoreDedLogSink setRoreDedLogSink(RoreDedLogSink sink)
{
    ForkGate::catchUpAfterFork();
    std::lock_guard lock(s_sinkMutex);
    RoreDedLogSink previous = std::move(s_sink);
    s_sink = std::move(sink);
    return previous;
}
