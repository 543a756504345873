#pragma once

#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <functional>
#include <mutex>
#include <vector>

// Keeps the crash reporter's custom data equal to the client's current event context and exception steps, so
// that the launch after a crash can rebuild the event: one JSON object with the context's keys ("distinct_id",
// "event_properties") and "$exception_steps". It is rewritten after every change, never while crashing; the
// reporter only copies the prepared bytes then.
class RoreDedCrashCustomDataWriter {
public:
    using Write = std::function<void(const RoreDedData& customData)>;

    explicit RoreDedCrashCustomDataWriter(Write write);

    // Replace the context or the steps and write the custom data again; the other half stays as it was.
    void setContext(RoreDedProperties context);
    void setSteps(std::vector<RoreDedProperties> steps);

    // The custom data of a context and steps; nothing when some value cannot be carried by JSON.
    static std::optional<RoreDedData> customData(const RoreDedProperties& context,
                                                 const std::vector<RoreDedProperties>& steps);

private:
    void writeLocked();

    roreded::GatedMutex m_lock;
    const Write m_write;
    RoreDedProperties m_context;
    std::vector<RoreDedProperties> m_steps;
};
