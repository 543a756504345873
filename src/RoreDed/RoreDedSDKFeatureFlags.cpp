// Feature flags: the flag engine's set-up and every flag operation, served by RoreDedFeatureFlags.
#include "RoreDed/RoreDedSDK.h"

#include "RoreDed/Context/RoreDedContext.h"
#include "RoreDed/RemoteConfig/RoreDedFeatureFlags.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/RoreDedLog.h"

// Connects the flag engine to the SDK and forwards the public flag operations to it.
// setUpFeatureFlags creates the remote config and the engine around it; both reach back to the SDK
// through weak pointers, because the SDK owns the engine and a strong pointer would form a cycle.
// The operations take a ForkGate pass, fetch the engine through featureFlags() and do without it
// when the SDK is not set up. Events the engine reports come back through captureInternal and are
// stored like other captures.
void RoreDedSDK::setUpFeatureFlags(const std::shared_ptr<RoreDedConfig>& config,
                                   const std::shared_ptr<const RoreDedApi>& api)
{
    std::weak_ptr<RoreDedSDK> weak = weak_from_this();
    auto remoteConfig = RoreDedRemoteConfig::create(
        config, m_storage, api,
        [weak] {
            auto client = weak.lock();
            return client ? client->getDefaultPersonProperties() : RoreDedProperties{};
        },
        [weak](const std::string& flagKey, const std::optional<RoreDedValue>& value) {
            // The engine is looked up when a flag is reported, not now, because it is created only
            // further down, from this same remote config.
            if (auto client = weak.lock())
                if (std::shared_ptr<RoreDedFeatureFlags> flags = client->components().featureFlags)
                    flags->reportFeatureFlagCalled(flagKey, value);
        });
    RoreDedFeatureFlags::Client client{
        [weak](RoreDedFlagEvent event) {
            auto client = weak.lock();
            if (!client)
                return;
            std::optional<std::vector<std::string>> allowlist;
            // Absent and empty lists must stay apart: captureInternal keeps all properties without
            // a list but removes all of them with an empty one.
            if (event.propertyAllowlist)
                allowlist.emplace(event.propertyAllowlist->begin(), event.propertyAllowlist->end());
            std::optional<RoreDedProperties> userProperties;
            // No user properties are passed on as an absent map.
            if (!event.userProperties.empty())
                userProperties = std::move(event.userProperties);
            // The id and the time are left open, so a flag event gets the stored distinct id and
            // the moment it is captured.
            client->captureInternal(event.event, std::nullopt, event.properties, userProperties, std::nullopt,
                                    std::nullopt, std::nullopt, false, allowlist, false);
        },
        [weak] {
            auto client = weak.lock();
            // A client that no longer exists counts as opted out, so the engine gets a definite
            // answer during teardown.
            return !client || client->config()->optOut;
        }};
    m_featureFlags = std::make_shared<RoreDedFeatureFlags>(config, std::move(remoteConfig), std::move(client));
}

// Null when the SDK is not set up, and possible before setUpFeatureFlags has run, so each caller
// tests it. The returned pointer keeps the engine alive for the length of the call.
std::shared_ptr<RoreDedFeatureFlags> RoreDedSDK::featureFlags() const
{
    std::optional<Components> current = setUpComponents();
    return current ? current->featureFlags : nullptr;
}

std::optional<RoreDedFeatureFlagResult> RoreDedSDK::getFeatureFlagResult(const std::string& key,
                                                                         std::optional<bool> sendFeatureFlagEvent)
{
    // Taken before the engine is looked up and, being declared first, released after the engine
    // pointer. The pass therefore spans the whole operation, and the other flag operations follow
    // the same order.
    ForkGate::Pass pass;
    std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags();
    return flags ? flags->getFeatureFlagResult(key, sendFeatureFlagEvent) : std::nullopt;
}

std::optional<RoreDedValue> RoreDedSDK::getFeatureFlag(const std::string& key, std::optional<bool> sendFeatureFlagEvent)
{
    ForkGate::Pass pass;
    std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags();
    return flags ? flags->getFeatureFlag(key, sendFeatureFlagEvent) : std::nullopt;
}

bool RoreDedSDK::isFeatureEnabled(const std::string& key, std::optional<bool> sendFeatureFlagEvent)
{
    ForkGate::Pass pass;
    std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags();
    // Also false when there is no engine, so the result alone does not tell a disabled flag from
    // an SDK that is not set up.
    return flags && flags->isFeatureEnabled(key, sendFeatureFlagEvent);
}

std::optional<RoreDedValue> RoreDedSDK::getFeatureFlagPayload(const std::string& key)
{
    ForkGate::Pass pass;
    std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags();
    return flags ? flags->getFeatureFlagPayload(key) : std::nullopt;
}

std::optional<std::vector<RoreDedFeatureFlagResult>> RoreDedSDK::getAllFeatureFlags()
{
    ForkGate::Pass pass;
    std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags();
    return flags ? flags->getAllFeatureFlags() : std::nullopt;
}

void RoreDedSDK::reloadFeatureFlags(std::function<void()> callback)
{
    ForkGate::Pass pass;
    // Without an engine nothing is loaded, but the callback still runs, at once and on the
    // caller's thread, so code waiting for it is not left hanging. An empty callback is skipped.
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->reloadFeatureFlags(std::move(callback));
    else if (callback)
        callback();
}

void RoreDedSDK::setPersonPropertiesForFlags(const std::optional<RoreDedProperties>& properties, bool reloadFeatureFlags)
{
    ForkGate::Pass pass;
    // Without an engine the properties are dropped, not kept for a later set-up. The same holds
    // for the group properties below.
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->setPersonPropertiesForFlags(properties, reloadFeatureFlags);
}

void RoreDedSDK::resetPersonPropertiesForFlags(bool reloadFeatureFlags)
{
    ForkGate::Pass pass;
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->resetPersonPropertiesForFlags(reloadFeatureFlags);
}

void RoreDedSDK::setGroupPropertiesForFlags(const std::string& groupType,
                                            const std::optional<RoreDedProperties>& properties, bool reloadFeatureFlags)
{
    ForkGate::Pass pass;
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->setGroupPropertiesForFlags(groupType, properties, reloadFeatureFlags);
}

void RoreDedSDK::resetGroupPropertiesForFlags(const std::optional<std::string>& groupType, bool reloadFeatureFlags)
{
    ForkGate::Pass pass;
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->resetGroupPropertiesForFlags(groupType, reloadFeatureFlags);
}

void RoreDedSDK::captureFeatureView(const std::string& flag, const std::optional<std::string>& flagVariant)
{
    ForkGate::Pass pass;
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->captureFeatureView(flag, flagVariant);
}

void RoreDedSDK::captureFeatureInteraction(const std::string& flag, const std::optional<std::string>& flagVariant)
{
    ForkGate::Pass pass;
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->captureFeatureInteraction(flag, flagVariant);
}

// Supplies the remote config with person properties taken from the context. The result is empty
// without a message when the config turns these defaults off, and empty with a log line when the
// SDK is disabled or has no context.
RoreDedProperties RoreDedSDK::getDefaultPersonProperties()
{
    Components current = components();
    if (!current.config->setDefaultPersonProperties)
        return {};
    if (!current.enabled || !current.context) {
        roreDedLog(notSetUpMessage);
        return {};
    }
    return current.context->personPropertiesContext();
}
