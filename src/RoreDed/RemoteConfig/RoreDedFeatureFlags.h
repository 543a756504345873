#pragma once

#include "RoreDed/RemoteConfig/RoreDedFlagCallReporter.h"
#include "RoreDed/RemoteConfig/RoreDedRemoteConfig.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// An event the flag operations ask the client to capture with the current identity and time.
struct RoreDedFlagEvent {
    std::string event;
    RoreDedProperties properties;
    // Person properties to set ("$set").
    RoreDedProperties userProperties;
    // When present, the sent event keeps only these properties.
    std::optional<std::set<std::string>> propertyAllowlist;
};

// The feature-flag operations of a set-up client, served from its remote configuration: reading flags (reporting
// "$feature_flag_called" once per key and value), payloads, reloads, the person and group properties sent for
// flag evaluation, and "$feature_view" / "$feature_interaction". The client checks its set-up state and forwards;
// everything here answers from the cache at once and never waits for the network. Once the client is closed, an
// object still held answers nothing and records nothing; a reload calls its callback at once. Safe from any thread.
class RoreDedFeatureFlags {
public:
    // What the operations need of the client that holds them.
    struct Client {
        std::function<void(RoreDedFlagEvent)> capture;
        std::function<bool()> isOptedOut;
    };

    RoreDedFeatureFlags(std::shared_ptr<RoreDedConfig> config, std::shared_ptr<RoreDedRemoteConfig> remoteConfig,
                        Client client);

    const std::shared_ptr<RoreDedRemoteConfig>& remoteConfig() const { return m_remoteConfig; }

    // Reads report the call when `sendFeatureFlagEvent` says so, or, when not given, as the configuration says.
    std::optional<RoreDedFeatureFlagResult> getFeatureFlagResult(const std::string& key,
                                                                 std::optional<bool> sendFeatureFlagEvent = {});
    // The variant text, else the enabled Boolean; nothing for an unknown flag.
    std::optional<RoreDedValue> getFeatureFlag(const std::string& key, std::optional<bool> sendFeatureFlagEvent = {});
    bool isFeatureEnabled(const std::string& key, std::optional<bool> sendFeatureFlagEvent = {});
    // Never reports.
    std::optional<RoreDedValue> getFeatureFlagPayload(const std::string& key);
    std::optional<std::vector<RoreDedFeatureFlagResult>> getAllFeatureFlags();

    // The callback, when given, runs on the remote configuration's queue when the load ends (at once, on the
    // caller's thread, once closed).
    void reloadFeatureFlags(std::function<void()> callback = {});

    // Properties that sanitise to nothing change nothing and reload nothing.
    void setPersonPropertiesForFlags(const std::optional<RoreDedProperties>& properties, bool reloadFeatureFlags = true);
    // The person-property updates an event carried: the set values laid over the set-once ones; no reload.
    void setPersonPropertiesForFlagsIfNeeded(const std::optional<RoreDedProperties>& userProperties,
                                             const std::optional<RoreDedProperties>& userPropertiesSetOnce);
    void resetPersonPropertiesForFlags(bool reloadFeatureFlags = true);
    void setGroupPropertiesForFlags(const std::string& groupType, const std::optional<RoreDedProperties>& properties,
                                    bool reloadFeatureFlags = true);
    // One group type, or every type when none is given.
    void resetGroupPropertiesForFlags(const std::optional<std::string>& groupType = {}, bool reloadFeatureFlags = true);

    // Without a variant, the flag's cached value (read without a report) is used; no value captures nothing.
    void captureFeatureView(const std::string& flag, const std::optional<std::string>& flagVariant = {});
    void captureFeatureInteraction(const std::string& flag, const std::optional<std::string>& flagVariant = {});

    // "$feature_flag_called" for the value unless it was reported for the key since the last reset.
    void reportFeatureFlagCalled(const std::string& flagKey, const std::optional<RoreDedValue>& flagValue);
    // Forgets what was reported (the client's reset).
    void resetReportedFlagCalls();
    // The client's close(): from now on nothing is answered or recorded, and answers still to come write no file.
    void close();

private:
    void captureFeatureEvent(const std::string& event, const std::string& flag,
                             const std::optional<std::string>& flagVariant, const std::string& logName);

    const std::shared_ptr<RoreDedConfig> m_config;
    const std::shared_ptr<RoreDedRemoteConfig> m_remoteConfig;
    const Client m_client;
    RoreDedFlagCallReporter m_reporter;
    std::atomic<bool> m_closed{false};
};
