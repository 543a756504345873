/*
 * Keeps sanitised steps along with the size of their JSON, bounded by a total in bytes. A new step
 * is checked and measured before any lock is taken, then stored under m_lock, and the listener
 * gets a copy of the list after m_lock is released. The listener may therefore call getAttachable,
 * but add or clear from inside it would take m_notifyLock a second time on the same thread.
 */
#include "RoreDed/ErrorTracking/RoreDedExceptionStepsBuffer.h"

#include "RoreDed/Utils/JSONUtils.h"

#include <algorithm>

RoreDedExceptionStepsBuffer::RoreDedExceptionStepsBuffer(int64_t maxBytes, StepsChanged onStepsChanged)
    : m_maxBytes(std::max<int64_t>(maxBytes, 0)), m_onStepsChanged(std::move(onStepsChanged))
{
}

namespace {

bool hasValidMessageAndTimestamp(const RoreDedProperties& step)
{
    const auto message = step.find("$message");
    if (message == step.end())
        return false;
    const auto* text = message->second.getIf<std::string>();
    if (!text || text->empty())
        return false;
    const auto timestamp = step.find("$timestamp");
    if (timestamp == step.end())
        return false;
    const RoreDedValue& value = timestamp->second;
    return value.is<std::string>() || value.is<int64_t>() || value.is<uint64_t>() || value.is<double>();
}

} // namespace

bool RoreDedExceptionStepsBuffer::add(const RoreDedProperties& step)
{
    // Validation runs on the sanitised copy, as that is what gets stored.
    std::optional<RoreDedProperties> sanitized = sanitizeDictionary(step);
    if (!sanitized || !hasValidMessageAndTimestamp(*sanitized))
        return false;
    const std::optional<RoreDedData> json = toJSONData(*sanitized);
    if (!json)
        return false;
    const auto bytes = static_cast<int64_t>(json->size());
    // Without this check, trimming would drop all older steps and then the new one too.
    if (bytes > m_maxBytes)
        return false;

    // Held until the listener returns, so two threads adding at once cannot deliver their lists in
    // the wrong order.
    std::lock_guard notifyLock(m_notifyLock);
    std::vector<RoreDedProperties> steps;
    {
        std::lock_guard lock(m_lock);
        if (m_closed)
            return false;
        m_entries.push_back(Entry{std::move(*sanitized), bytes});
        m_totalBytes += bytes;
        trimToMaxBytesLocked();
        steps = stepsLocked();
    }
    if (m_onStepsChanged)
        m_onStepsChanged(steps);
    return true;
}

std::vector<RoreDedProperties> RoreDedExceptionStepsBuffer::getAttachable() const
{
    std::lock_guard lock(m_lock);
    return stepsLocked();
}

void RoreDedExceptionStepsBuffer::clear()
{
    std::lock_guard notifyLock(m_notifyLock);
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        m_entries.clear();
        m_totalBytes = 0;
    }
    if (m_onStepsChanged)
        m_onStepsChanged({});
}

void RoreDedExceptionStepsBuffer::trimToMaxBytesLocked()
{
    // With a budget of 100 and sizes 40, 50 and 30, the total of 120 drops to 80 after the first
    // entry goes. Counting first allows a single erase.
    size_t dropped = 0;
    while (m_totalBytes > m_maxBytes && dropped < m_entries.size())
        m_totalBytes -= m_entries[dropped++].bytes;
    m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(dropped));
}

std::vector<RoreDedProperties> RoreDedExceptionStepsBuffer::stepsLocked() const
{
    std::vector<RoreDedProperties> steps;
    steps.reserve(m_entries.size());
    for (const Entry& entry : m_entries)
        steps.push_back(entry.step);
    return steps;
}
