#pragma once

#include <array>
#include <optional>
#include <string_view>

// Every value the analytics client persists. Each is one file (or, for the queues, one folder) in the project's
// storage folder, named by the key's raw value.
enum class StorageKey {
    distinctId,
    anonymousId,
    queue,
    oldQueueFolder,
    oldQueuePlist,
    replayQeueue,
    oldReplayQueue,
    replayBufferQueue,
    logsQueue,
    enabledFeatureFlags,
    enabledFeatureFlagPayloads,
    flags,
    groups,
    registerProperties,
    optOut,
    sessionReplay,
    isIdentified,
    personProcessingEnabled,
    remoteConfig,
    surveyProgress,
    surveyResetEpoch,
    surveySeen,
    lastSeenSurveyDate,
    requestId,
    evaluatedAt,
    minimalFlagCalledEvents,
    personPropertiesForFlags,
    groupPropertiesForFlags,
    errorTracking,
    capturePerformance,
    deviceId,
    pushSubscription,
    pushPendingUnregister,
    pushAppIdsMigrated,
    personPropertiesHash,
};

inline constexpr size_t storageKeyCount = 35;

// Every key in declaration order.
const std::array<StorageKey, storageKeyCount>& allStorageKeys();
// The file name, such as "roreded.distinctId".
std::string_view rawValue(StorageKey key);
// The case name, such as "distinctId", as diagnostics name the key.
std::string_view caseName(StorageKey key);
// The key of that file name; nothing for any other text.
std::optional<StorageKey> storageKeyFromRawValue(std::string_view fileName);
