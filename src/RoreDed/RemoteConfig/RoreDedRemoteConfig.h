#pragma once

#include "RoreDed/Models/RoreDedFeatureFlagResult.h"
#include "RoreDed/Network/RoreDedApi.h"
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/MainLoop.h"
#include "RoreDed/Runtime/NotificationCenter.h"
#include "RoreDed/Runtime/SerialQueue.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Utils/RoreDedMulticastCallback.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The client's store and loader of server-side settings: the project's remote configuration document and the
// current user's feature flags. Made once per set-up; creation serves what is stored (or bootstrapped) at once
// and fetches the remote configuration once in the background, after which the flags are loaded. Both documents
// are kept on disk, so a launch without network serves those of the previous run.
//
// At most one flag request is in flight; reloads asked for meanwhile are folded into one follow-up request.
// Flag answers are handled on the instance's serial queue; `onRemoteConfigLoaded`, `onFeatureFlagsLoaded` and
// the notification `didReceiveFeatureFlags` come on the main loop. Every operation may be called from any
// thread; no operation throws. The instance never holds two of its locks at once, and calls out with none held
// (except the flag-called report of a linked recording flag, made at creation).
//
// A change of the cached flags is made in memory under the flags lock and written to their files after it is
// released, so readers of the flags (every capture) and reloads never wait for the disk. The files of changes
// are written in the order the changes were made: a later change's file is never replaced by an earlier one's.
class RoreDedRemoteConfig : public std::enable_shared_from_this<RoreDedRemoteConfig> {
    struct Token {};

public:
    // The default person properties the flag requests start from.
    using DefaultPersonProperties = std::function<RoreDedProperties()>;
    // Tells the client a flag was read: the key and the value served (nothing for a flag without one).
    using FeatureFlagCalled = std::function<void(const std::string& flagKey, const std::optional<RoreDedValue>& value)>;
    // Receives the flag map a load ended with (flag key to true, false or a variant text), or nothing.
    using FlagsCallback = std::function<void(const std::optional<RoreDedProperties>& flags)>;

    // The bootstrap value of one flag and whether it is still what is served.
    struct BootstrapCallMetadata {
        RoreDedValue response;
        std::optional<RoreDedValue> payload;
        bool usedBootstrapValue = true;
    };

    // The most flags one event or log record carries: an answer of tens of thousands of flags would otherwise
    // copy megabytes into every event.
    static constexpr size_t maxFeatureFlagsPerEvent = 1000;
    static constexpr const char* didReceiveFeatureFlags = "RoreDedDidReceiveFeatureFlags";
    static constexpr const char* hasFeatureFlagsKey = "hasFeatureFlags";

    // Makes the instance: takes the bootstrap flags, restores what is stored and starts the remote
    // configuration fetch (unless the configuration disables it). The identity comes from
    // `config->storageManager`. The notification centre must outlive the instance, which may outlive its
    // holder for as long as a flag request it started is answered.
    static std::shared_ptr<RoreDedRemoteConfig> create(
        std::shared_ptr<RoreDedConfig> config, std::shared_ptr<RoreDedStorage> storage,
        std::shared_ptr<const RoreDedApi> api, DefaultPersonProperties defaultPersonProperties,
        FeatureFlagCalled featureFlagCalled = {},
        std::shared_ptr<roreded::MainLoop> mainLoop = roreded::MainLoop::shared(),
        NotificationCenter& notificationCenter = NotificationCenter::defaultCenter());

    RoreDedRemoteConfig(Token, std::shared_ptr<RoreDedConfig> config, std::shared_ptr<RoreDedStorage> storage,
                        std::shared_ptr<const RoreDedApi> api, DefaultPersonProperties defaultPersonProperties,
                        FeatureFlagCalled featureFlagCalled, std::shared_ptr<roreded::MainLoop> mainLoop,
                        NotificationCenter& notificationCenter);
    RoreDedRemoteConfig(const RoreDedRemoteConfig&) = delete;
    RoreDedRemoteConfig& operator=(const RoreDedRemoteConfig&) = delete;

    // Remote configuration.
    std::optional<RoreDedProperties> getRemoteConfig();
    bool hasCachedRemoteConfig();
    bool hasFetchedRemoteConfig();
    bool isAutocaptureExceptionsEnabled();
    std::optional<std::vector<std::string>> getPushAppIds();
    // The identifiers the push handler has still to register; leaves none behind.
    std::set<std::string> consumeNewlyRegisterablePushAppIds();
    void markPushAppIdsMigrated();
    // Whether the cached configuration's linked recording flag allowed recording at creation.
    bool isSessionReplayFlagActive();
    bool isSessionReplayLinkedFlagConfigured();

    // Flag loading. Returns at once; each given callback is called exactly once, on the serial queue (at once on
    // this thread when there is no identity store). A survey completion alone joins a request in flight for the
    // same identity and inputs instead of asking for another.
    void reloadFeatureFlags(FlagsCallback callback = {}, FlagsCallback surveyCompletion = {});
    void reloadFeatureFlagsForSurvey(FlagsCallback surveyCompletion);

    // Cached flags.
    std::optional<RoreDedProperties> getFeatureFlags();
    // The cached flags as events and log records carry them: the first maxFeatureFlagsPerEvent by key. Flags
    // beyond them are said once in the debug log for each flag map.
    std::optional<RoreDedProperties> featureFlagsForEvents();
    // Keys of the cached flags whose value is not false, sorted.
    std::vector<std::string> activeFeatureFlagKeys();
    std::optional<RoreDedValue> getFeatureFlagDetails(const std::string& flagKey);
    std::optional<BootstrapCallMetadata> getBootstrapCallMetadata(const std::string& flagKey);
    std::optional<RoreDedFeatureFlagResult> getFeatureFlagResult(const std::string& flagKey);
    // The value a read serves (see servedFlagValue), without making the payload; nothing for an unknown flag.
    std::optional<RoreDedValue> getFeatureFlagValue(const std::string& flagKey);
    std::optional<std::vector<RoreDedFeatureFlagResult>> getAllFeatureFlagResults();
    std::optional<std::string> lastRequestId();
    std::optional<int64_t> lastEvaluatedAt();
    bool sendMinimalFlagCalledEvents();

    // Inputs of flag evaluation sent with every flag request. Maps are expected sanitised.
    void setPersonPropertiesForFlags(const RoreDedProperties& properties);
    void resetPersonPropertiesForFlags();
    void setGroupPropertiesForFlags(const std::string& groupType, const RoreDedProperties& properties);
    // One group type, or all of them when none is given.
    void resetGroupPropertiesForFlags(const std::optional<std::string>& groupType);
    RoreDedProperties personPropertiesForFlags();
    std::map<std::string, RoreDedProperties> groupPropertiesForFlags();
    int64_t featureFlagsEvaluationContextVersion();

    // Empties the flags (stored as empty maps; request id, evaluation time and minimal switch deleted).
    void clearFeatureFlags();
    // The client's close: answers that come later change what this instance holds but write no file, so that a
    // client set up afterwards on the same folder keeps its own. Returns once a write under way has ended.
    void close();
    // The client's reset: flags, bootstrap values, recording and exception switches and the inputs of flag
    // evaluation go; the remote configuration and push identifiers stay. The caller asks for a reload after.
    void clear();
    // Announces the flag map (or nothing) on the main loop.
    void notifyFeatureFlags(const std::optional<RoreDedProperties>& flags);

    RoreDedMulticastCallback<std::optional<RoreDedProperties>> onRemoteConfigLoaded;
    RoreDedMulticastCallback<std::optional<RoreDedProperties>> onFeatureFlagsLoaded;
    // Called on the changing thread when the person properties for flags changed.
    RoreDedMulticastCallback<RoreDedNoPayload> onPersonPropertiesForFlagsChanged;

private:
    struct PendingFeatureFlagsRequest {
        std::string distinctId;
        std::optional<std::string> anonymousId;
        std::optional<std::string> deviceId;
        std::map<std::string, std::string> groups;
        std::vector<FlagsCallback> callbacks;
    };

    void start();
    void takeBootstrapFlags();
    bool seedBootstrapFlagsIfNeeded();
    void loadCachedPropertiesForFlags();
    void preloadSessionReplay();
    bool isRecordingActive(const RoreDedProperties& flags, const RoreDedProperties& recording);
    void preloadErrorTrackingConfig();
    void processErrorTrackingConfig(const std::optional<RoreDedProperties>& remoteConfig);
    void preloadPushConfig();
    void processPushConfig(const RoreDedProperties& remoteConfig);
    void preloadRemoteConfig();
    void reloadRemoteConfig();
    void didFetchRemoteConfig(const std::optional<RoreDedProperties>& remoteConfig);
    // In a child forked without exec: a request the parent was making is the parent's, and one it had not sent yet
    // at the fork would keep the child from ever loading again. An answer that fails here later does no harm.
    void forgetParentsRequests();
    void decideFlagLoading(const std::optional<RoreDedProperties>& remoteConfig);
    void preloadFeatureFlags();
    std::optional<RoreDedValue> cachedRemoteConfigEntry(const std::string& key);

    void loadFeatureFlags(const std::string& distinctId, const std::optional<std::string>& anonymousId,
                          const std::optional<std::string>& deviceId, const std::map<std::string, std::string>& groups,
                          FlagsCallback callback, FlagsCallback surveyCompletion, bool coalesceWithCurrentRequest);
    void handleFlagsResponse(std::optional<RoreDedProperties> response, const FlagsCallback& callback);
    void applyFlagsResponse(const RoreDedProperties& response, const RoreDedProperties& newFlags,
                            const RoreDedProperties& newPayloads);
    void notifyFeatureFlagsAndRelease(const std::optional<RoreDedProperties>& flags);
    std::map<std::string, std::string> storedGroups();
    // One change of the flag files, prepared under the flags lock and written after it is released: each key's
    // new document (nothing: the file is deleted), numbered in the order the changes were made.
    struct FlagFilesChange {
        uint64_t sequence = 0;
        std::vector<std::pair<StorageKey, std::optional<RoreDedValue>>> files;
    };
    FlagFilesChange beginFlagFilesChange();
    void writeFlagFiles(const FlagFilesChange& change);
    FlagFilesChange clearFeatureFlagsLocked();
    // The cached value rule: a field that is none is read from its file each time until it parses.
    std::optional<RoreDedProperties>& cached(std::optional<RoreDedProperties>& field, StorageKey key);
    // The entry of a cached dictionary, read by the same rule.
    std::optional<RoreDedValue> cachedEntry(std::optional<RoreDedProperties>& field, StorageKey key,
                                            const std::string& entryKey);
    void storeDictionary(StorageKey key, const std::optional<RoreDedProperties>& value);
    // The dictionary as its file stores it: an empty one for none.
    static RoreDedValue storedDictionary(const std::optional<RoreDedProperties>& value);

    const std::shared_ptr<RoreDedConfig> m_config;
    const std::shared_ptr<RoreDedStorage> m_storage;
    const std::shared_ptr<const RoreDedApi> m_api;
    const DefaultPersonProperties m_getDefaultPersonProperties;
    const FeatureFlagCalled m_featureFlagCalled;
    const std::shared_ptr<roreded::MainLoop> m_mainLoop;
    NotificationCenter& m_notificationCenter;

    roreded::GatedMutex m_loadingFeatureFlagsLock;
    bool m_loadingFeatureFlags = false;
    int64_t m_featureFlagsEvaluationContextVersion = 0;
    std::optional<RoreDedProperties> m_activeFeatureFlagsRequestContext;
    std::optional<PendingFeatureFlagsRequest> m_pendingFeatureFlagsRequest;
    std::vector<FlagsCallback> m_surveyFeatureFlagsWaiters;

    roreded::GatedMutex m_featureFlagsLock;
    std::optional<RoreDedProperties> m_flags;
    std::optional<RoreDedProperties> m_featureFlags;
    std::optional<RoreDedProperties> m_featureFlagPayloads;
    std::optional<std::string> m_requestId;
    // Set when the value in memory is known, present or not: its file may not have been written yet.
    bool m_requestIdKnown = false;
    std::optional<int64_t> m_evaluatedAt;
    bool m_evaluatedAtRead = false;
    std::optional<bool> m_minimalFlagCalledEvents;
    bool m_minimalFlagCalledEventsKnown = false;
    uint64_t m_flagFilesSequence = 0;
    RoreDedProperties m_bootstrappedFlags;
    RoreDedProperties m_bootstrappedPayloads;
    bool m_flagsLoadedFromRemote = false;
    // Whether the flags now cached were said to be more than an event carries.
    bool m_flagsOverEventBoundReported = false;

    // Held while flag files are written; the sequence of the change each key's file was last written by.
    roreded::GatedMutex m_flagFilesLock;
    // Set by close(); files are written only under m_flagFilesLock or m_remoteConfigLock with it unset.
    std::atomic<bool> m_closed{false};
    std::map<StorageKey, uint64_t> m_flagFilesWritten;

    roreded::GatedMutex m_sessionReplayLock;
    bool m_sessionReplayFlagActive = false;
    bool m_sessionReplayLinkedFlagConfigured = false;

    roreded::GatedMutex m_errorTrackingLock;
    bool m_autoCaptureExceptions = false;

    roreded::GatedMutex m_pushLock;
    std::optional<std::vector<std::string>> m_pushAppIds;
    std::set<std::string> m_newlyRegisterablePushAppIds;

    roreded::GatedMutex m_remoteConfigLock;
    std::optional<RoreDedProperties> m_remoteConfig;
    bool m_remoteConfigDidFetch = false;
    bool m_remoteConfigWasCached = false;

    roreded::GatedMutex m_loadingRemoteConfigLock;
    bool m_loadingRemoteConfig = false;

    roreded::GatedMutex m_personPropertiesForFlagsLock;
    RoreDedProperties m_personPropertiesForFlags;

    roreded::GatedMutex m_groupPropertiesForFlagsLock;
    std::map<std::string, RoreDedProperties> m_groupPropertiesForFlags;

    SerialQueue m_dispatchQueue{"roreded.remoteConfig"};
    // Where the client is off, nothing loads, and the locks may be held for good.
    ForkHook m_forkHook{[this](bool clientWorks) {
        if (clientWorks)
            forgetParentsRequests();
    }};
};
