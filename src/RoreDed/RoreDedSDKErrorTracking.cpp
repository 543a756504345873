// Error tracking: handled errors and exceptions as "$exception" events, and exception steps.
#include "RoreDed/RoreDedSDK.h"

#include "RoreDed/ErrorTracking/RoreDedExceptionProcessor.h"
#include "RoreDed/ErrorTracking/RoreDedExceptionStepsBuffer.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedDates.h"

// Turns handled errors and C++ exceptions into "$exception" events and keeps a buffer of the steps
// that led up to them. The captureException overloads supply only the way to build the exception
// properties; captureExceptionEvent merges in the caller's and sends the result through capture.
// Steps are added to the buffer by addExceptionStep and read back by captureInternal through
// attachableExceptionSteps. The buffer has to be created before steps are accepted, and its
// pointer is shared under m_exceptionStepsBufferLock.
void RoreDedSDK::captureException(const RoreDedError& error, const std::optional<RoreDedProperties>& properties)
{
    captureExceptionEvent(
        [&](const RoreDedErrorTrackingConfig& config) {
            return RoreDedExceptionProcessor::handledExceptionProperties(error, config);
        },
        properties);
}

void RoreDedSDK::captureException(const std::exception_ptr& exception,
                                  const std::optional<RoreDedProperties>& properties)
{
    captureExceptionEvent(
        [&](const RoreDedErrorTrackingConfig& config) {
            return RoreDedExceptionProcessor::handledExceptionProperties(exception, config);
        },
        properties);
}

// Takes a function instead of a finished map, so the exception is processed only once the SDK is
// known to be set up, and with the config in force at that moment.
void RoreDedSDK::captureExceptionEvent(
    const std::function<RoreDedProperties(const RoreDedErrorTrackingConfig&)>& exceptionProperties,
    const std::optional<RoreDedProperties>& additionalProperties)
{
    std::optional<Components> current = setUpComponents();
    if (!current)
        return;
    RoreDedProperties properties = exceptionProperties(current->config->errorTrackingConfig());
    // The caller wins on every key, the level and the exception list included.
    if (additionalProperties)
        for (const auto& [key, value] : *additionalProperties)
            properties[key] = value;
    // Going through capture brings in the opt-out check, the ignored exception types and the
    // buffered steps, none of which are handled here.
    capture("$exception", std::nullopt, properties, std::nullopt, std::nullopt, std::nullopt);
}

void RoreDedSDK::addExceptionStep(const std::string& message, const std::optional<RoreDedProperties>& properties)
{
    std::optional<Components> current = setUpComponents();
    if (!current || current->config->optOut)
        return;
    if (!current->config->errorTrackingConfig().exceptionSteps.enabled) {
        roreDedLog("addExceptionStep called but exception steps are disabled, ignoring");
        return;
    }
    if (message.empty()) {
        roreDedLog("addExceptionStep called with an empty message, ignoring");
        return;
    }
    std::shared_ptr<RoreDedExceptionStepsBuffer> buffer = exceptionStepsBuffer();
    // There is no buffer until createExceptionStepsBufferIfNeeded has run; a step added earlier is
    // dropped.
    if (!buffer)
        return;

    RoreDedProperties step;
    if (properties)
        for (const auto& [key, value] : *properties) {
            // The two reserved keys belong to the SDK. With the message "tapped pay" and the
            // properties {"$message": "x", "screen": "cart"}, the step keeps screen and gets
            // "tapped pay" as its "$message".
            if (key == "$message" || key == "$timestamp") {
                roreDedLog("addExceptionStep: reserved key " + key + " in properties is ignored");
                continue;
            }
            step[key] = value;
        }
    step["$message"] = message;
    step["$timestamp"] = apiDateFormatter.string(std::chrono::system_clock::now());
    buffer->add(step);
}

// May be called repeatedly: an existing buffer is kept with its steps and with the byte limit of
// the config it was created from.
void RoreDedSDK::createExceptionStepsBufferIfNeeded(const RoreDedConfig& config)
{
    std::lock_guard guard(m_exceptionStepsBufferLock);
    if (m_exceptionStepsBuffer)
        return;
    // The SDK owns the buffer and the buffer owns this callback, so a strong pointer would form a
    // cycle that keeps both alive. Once the SDK is gone the callback does nothing.
    std::weak_ptr<RoreDedSDK> weak = weak_from_this();
    m_exceptionStepsBuffer = std::make_shared<RoreDedExceptionStepsBuffer>(
        config.errorTrackingConfig().exceptionSteps.maxBytes, [weak](const std::vector<RoreDedProperties>& steps) {
            if (auto client = weak.lock())
                client->onExceptionStepsChanged.invoke(steps);
        });
}

// Passes the steps already in the buffer to the onExceptionStepsChanged handlers, without waiting
// for the next step. Nothing is announced when the buffer is empty, the SDK is disabled or the
// user has opted out.
void RoreDedSDK::announceExceptionSteps()
{
    std::shared_ptr<RoreDedExceptionStepsBuffer> buffer;
    {
        // The lock covers only the copy of the pointer. The handlers run after it is released, so
        // they can use methods that take the same lock.
        std::lock_guard guard(m_exceptionStepsBufferLock);
        buffer = m_exceptionStepsBuffer;
    }
    if (!buffer || !components().enabled || config()->optOut)
        return;
    std::vector<RoreDedProperties> steps = buffer->getAttachable();
    if (!steps.empty())
        onExceptionStepsChanged.invoke(steps);
}

std::shared_ptr<RoreDedExceptionStepsBuffer> RoreDedSDK::exceptionStepsBuffer() const
{
    std::lock_guard guard(m_exceptionStepsBufferLock);
    return m_exceptionStepsBuffer;
}

// Gives nullopt when steps are disabled, when there is no buffer and when it has nothing to
// attach, so a value always holds at least one step.
std::optional<std::vector<RoreDedProperties>> RoreDedSDK::attachableExceptionSteps() const
{
    if (!config()->errorTrackingConfig().exceptionSteps.enabled)
        return std::nullopt;
    std::shared_ptr<RoreDedExceptionStepsBuffer> buffer;
    {
        std::lock_guard guard(m_exceptionStepsBufferLock);
        buffer = m_exceptionStepsBuffer;
    }
    if (!buffer)
        return std::nullopt;
    std::vector<RoreDedProperties> steps = buffer->getAttachable();
    if (steps.empty())
        return std::nullopt;
    return steps;
}
