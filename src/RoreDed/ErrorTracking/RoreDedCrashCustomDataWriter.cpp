/*
 * Holds the latest event context and exception steps, and on each change serializes both into one
 * JSON object that goes to the write callback. Two locks are taken in a fixed order: the writer's
 * own, which guards its two halves, then one shared by all writers, held only around the callback.
 */
#include "RoreDed/ErrorTracking/RoreDedCrashCustomDataWriter.h"

#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/JSONWriter.h"

namespace {

// Writers of several clients hand their data to the one crash reporter one at a time.
roreded::GatedMutex& writeLock()
{
    static roreded::GatedMutex lock;
    return lock;
}

} // namespace

RoreDedCrashCustomDataWriter::RoreDedCrashCustomDataWriter(Write write)
    : m_write(std::move(write))
{
}

void RoreDedCrashCustomDataWriter::setContext(RoreDedProperties context)
{
    std::lock_guard lock(m_lock);
    m_context = std::move(context);
    writeLocked();
}

void RoreDedCrashCustomDataWriter::setSteps(std::vector<RoreDedProperties> steps)
{
    std::lock_guard lock(m_lock);
    m_steps = std::move(steps);
    writeLocked();
}

std::optional<RoreDedData> RoreDedCrashCustomDataWriter::customData(const RoreDedProperties& context,
                                                                    const std::vector<RoreDedProperties>& steps)
{
    RoreDedProperties data = context;
    // Replaces a value the context may hold under this key.
    data["$exception_steps"] = RoreDedArray(steps.begin(), steps.end());
    const std::optional<std::string> text = writeJSON(RoreDedValue(std::move(data)));
    if (!text)
        return std::nullopt;
    return RoreDedData(text->begin(), text->end());
}

void RoreDedCrashCustomDataWriter::writeLocked()
{
    const std::optional<RoreDedData> data = customData(m_context, m_steps);
    if (!data) {
        // The callback is not called, so the data it received last is not replaced, although the
        // members already hold the new values.
        roreDedLog("Failed to serialize exception steps customData");
        return;
    }
    std::lock_guard lock(writeLock());
    if (m_write)
        m_write(*data);
}
