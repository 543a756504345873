/*
 * Serves flag reads, property updates and flag events by delegating to the shared remote
 * configuration and handing finished events to the client's capture function. A read takes its
 * answer from the remote configuration and then, if the argument or the configuration asks for it,
 * passes the value to reportFeatureFlagCalled, where the reporter filters out repeats. The
 * property setters sanitise their input, store it, and only then start a reload. Reads and updates
 * turn back once m_closed is set, either directly or through the method they call, and nothing
 * sets it back.
 */
#include "RoreDed/RemoteConfig/RoreDedFeatureFlags.h"

#include "RoreDed/RemoteConfig/FlagsResponse.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/JSONUtils.h"

namespace {

// Folds a result back into a single value, variant text first, so that getFeatureFlagResult hands
// the reporter the same form of value as getFeatureFlag does.
RoreDedValue servedValue(const RoreDedFeatureFlagResult& result)
{
    return result.variant() ? RoreDedValue(*result.variant()) : RoreDedValue(result.enabled());
}

} // namespace

RoreDedFeatureFlags::RoreDedFeatureFlags(std::shared_ptr<RoreDedConfig> config,
                                         std::shared_ptr<RoreDedRemoteConfig> remoteConfig, Client client)
    : m_config(std::move(config))
    , m_remoteConfig(std::move(remoteConfig))
    , m_client(std::move(client))
{
}

std::optional<RoreDedFeatureFlagResult> RoreDedFeatureFlags::getFeatureFlagResult(const std::string& key,
                                                                                  std::optional<bool> sendFeatureFlagEvent)
{
    if (m_closed)
        return std::nullopt;
    std::optional<RoreDedFeatureFlagResult> result = m_remoteConfig->getFeatureFlagResult(key);
    // An unknown flag is reported too, with no value.
    if (sendFeatureFlagEvent.value_or(m_config->sendFeatureFlagEvent))
        reportFeatureFlagCalled(key, result ? std::optional<RoreDedValue>(servedValue(*result)) : std::nullopt);
    return result;
}

// Reads the value alone: a plain read never pays for decoding the flag's payload.
std::optional<RoreDedValue> RoreDedFeatureFlags::getFeatureFlag(const std::string& key,
                                                                std::optional<bool> sendFeatureFlagEvent)
{
    if (m_closed)
        return std::nullopt;
    std::optional<RoreDedValue> value = m_remoteConfig->getFeatureFlagValue(key);
    if (sendFeatureFlagEvent.value_or(m_config->sendFeatureFlagEvent))
        reportFeatureFlagCalled(key, value);
    return value;
}

// A text counts as enabled whatever it says, so a variant named "false" gives true. An unknown
// flag and a closed object both give false.
bool RoreDedFeatureFlags::isFeatureEnabled(const std::string& key, std::optional<bool> sendFeatureFlagEvent)
{
    std::optional<RoreDedValue> value = getFeatureFlag(key, sendFeatureFlagEvent);
    return value && (value->is<std::string>() || *value == RoreDedValue(true));
}

std::optional<RoreDedValue> RoreDedFeatureFlags::getFeatureFlagPayload(const std::string& key)
{
    // The explicit false overrides a configuration that would otherwise turn this into a reported
    // read. An unknown flag and a flag without a payload look the same to the caller.
    std::optional<RoreDedFeatureFlagResult> result = getFeatureFlagResult(key, false);
    return result ? result->payload() : std::nullopt;
}

std::optional<std::vector<RoreDedFeatureFlagResult>> RoreDedFeatureFlags::getAllFeatureFlags()
{
    if (m_closed)
        return std::nullopt;
    return m_remoteConfig->getAllFeatureFlagResults();
}

void RoreDedFeatureFlags::reloadFeatureFlags(std::function<void()> callback)
{
    // No load is started after the close, but the callback still runs, so a caller waiting for the
    // end of the reload is not left hanging.
    if (m_closed) {
        if (callback)
            callback();
        return;
    }
    // Captures the callback alone and not this object, so the load may end after this object is
    // gone.
    m_remoteConfig->reloadFeatureFlags([callback = std::move(callback)](const auto&) {
        if (callback)
            callback();
    });
}

void RoreDedFeatureFlags::setPersonPropertiesForFlags(const std::optional<RoreDedProperties>& properties,
                                                      bool reloadFeatureFlags)
{
    if (m_closed)
        return;
    std::optional<RoreDedProperties> sanitized = sanitizeDictionary(properties);
    if (!sanitized || sanitized->empty())
        return;
    // Stored before the reload is started, which could otherwise go out without the new
    // properties.
    m_remoteConfig->setPersonPropertiesForFlags(*sanitized);
    if (reloadFeatureFlags)
        m_remoteConfig->reloadFeatureFlags();
}

void RoreDedFeatureFlags::setPersonPropertiesForFlagsIfNeeded(const std::optional<RoreDedProperties>& userProperties,
                                                              const std::optional<RoreDedProperties>& userPropertiesSetOnce)
{
    // Each is sanitised on its own, so that a "$set" value JSON cannot carry does not hide its "$set_once" value.
    RoreDedProperties merged = sanitizeDictionary(userProperties).value_or(RoreDedProperties{});
    // keepExisting leaves the entries already in merged alone: set values {"plan": "pro"} with
    // set-once values {"plan": "free", "source": "ad"} give plan "pro" and source "ad".
    mergeProperties(merged, sanitizeDictionary(userPropertiesSetOnce).value_or(RoreDedProperties{}),
                    MergePolicy::keepExisting);
    // The checks for a closed object and for an empty result are left to this call.
    setPersonPropertiesForFlags(merged, false);
}

void RoreDedFeatureFlags::resetPersonPropertiesForFlags(bool reloadFeatureFlags)
{
    if (m_closed)
        return;
    m_remoteConfig->resetPersonPropertiesForFlags();
    if (reloadFeatureFlags)
        m_remoteConfig->reloadFeatureFlags();
}

void RoreDedFeatureFlags::setGroupPropertiesForFlags(const std::string& groupType,
                                                     const std::optional<RoreDedProperties>& properties,
                                                     bool reloadFeatureFlags)
{
    if (m_closed)
        return;
    std::optional<RoreDedProperties> sanitized = sanitizeDictionary(properties);
    if (!sanitized || sanitized->empty())
        return;
    m_remoteConfig->setGroupPropertiesForFlags(groupType, *sanitized);
    if (reloadFeatureFlags)
        m_remoteConfig->reloadFeatureFlags();
}

void RoreDedFeatureFlags::resetGroupPropertiesForFlags(const std::optional<std::string>& groupType,
                                                       bool reloadFeatureFlags)
{
    if (m_closed)
        return;
    m_remoteConfig->resetGroupPropertiesForFlags(groupType);
    if (reloadFeatureFlags)
        m_remoteConfig->reloadFeatureFlags();
}

void RoreDedFeatureFlags::captureFeatureView(const std::string& flag, const std::optional<std::string>& flagVariant)
{
    captureFeatureEvent("$feature_view", flag, flagVariant, "captureFeatureView");
}

void RoreDedFeatureFlags::captureFeatureInteraction(const std::string& flag,
                                                    const std::optional<std::string>& flagVariant)
{
    captureFeatureEvent("$feature_interaction", flag, flagVariant, "captureFeatureInteraction");
}

// Shared by captureFeatureView and captureFeatureInteraction, which differ only in the event name
// and in the name shown in the log.
void RoreDedFeatureFlags::captureFeatureEvent(const std::string& event, const std::string& flag,
                                              const std::optional<std::string>& flagVariant,
                                              const std::string& logName)
{
    if (m_closed)
        return;
    // isOptedOut may be left unset, which counts as not opted out. capture is called without such
    // a test, so the client must provide it.
    if (m_client.isOptedOut && m_client.isOptedOut())
        return;
    // A given variant is used as it stands, without reading the cache. Otherwise the read is told
    // not to report, so that showing a feature does not also count as a flag call.
    std::optional<RoreDedValue> value =
        flagVariant ? std::optional<RoreDedValue>(*flagVariant) : getFeatureFlag(flag, false);
    if (!value) {
        roreDedLog("[RoreDed] " + logName + " called for flag '" + flag
                   + "' but no variant value is available. Event will not be captured.");
        return;
    }
    RoreDedProperties properties{{"feature_flag", flag}};
    // Only a text becomes "feature_flag_variant"; a Boolean still reaches the person property set
    // below.
    if (value->is<std::string>())
        properties.emplace("feature_flag_variant", *value);
    // The value is also set on the person under the event and flag names joined by a slash, for
    // example "$feature_view/new-ui" with "blue" or true.
    m_client.capture(RoreDedFlagEvent{event, std::move(properties), {{event + "/" + flag, *value}}, std::nullopt});
}

void RoreDedFeatureFlags::reportFeatureFlagCalled(const std::string& flagKey,
                                                  const std::optional<RoreDedValue>& flagValue)
{
    // Tested here as well, because this method can be called without a read, and close() may have
    // run since the read made its own test.
    if (m_closed)
        return;
    std::optional<RoreDedFlagCallReporter::Report> report = m_reporter.reportOnce(*m_remoteConfig, flagKey, flagValue);
    if (report)
        m_client.capture(RoreDedFlagEvent{"$feature_flag_called", std::move(report->properties), {},
                                          std::move(report->propertyAllowlist)});
}

void RoreDedFeatureFlags::close()
{
    // The flag goes first, so calls that start from now on turn back here. Closing the remote
    // configuration may then wait until file writers have released their locks.
    m_closed = true;
    m_remoteConfig->close();
}

void RoreDedFeatureFlags::resetReportedFlagCalls()
{
    // Clears only the record of reports; the cached flags stay.
    m_reporter.reset();
}
