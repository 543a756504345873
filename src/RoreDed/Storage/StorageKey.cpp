/*
 * Translates between storage keys, their names on disk and their names in diagnostics, all from
 * one constant table. Compile-time checks tie the table's length and order to the key values,
 * which lets the forward lookups use a key directly as an index. The lookup from a file name back
 * to a key scans the table instead. Nothing here changes after start, so the functions may be
 * called from any thread.
 */
#include "RoreDed/Storage/StorageKey.h"

namespace {

// One row of the table. The views point at string literals, which live as long as the program, so
// the lookups can return them without copying.
struct KeyNames {
    StorageKey key;
    std::string_view caseName;
    std::string_view fileName;
};

// Most files are "roreded." and the case name; the queue folders, the person-processing flag and the older
// queue file are named otherwise, and those names are what existing installations have on disk.
constexpr KeyNames keyNames[] = {
    {StorageKey::distinctId, "distinctId", "roreded.distinctId"},
    {StorageKey::anonymousId, "anonymousId", "roreded.anonymousId"},
    {StorageKey::queue, "queue", "roreded.queueFolder.uuid"},
    {StorageKey::oldQueueFolder, "oldQueueFolder", "roreded.queueFolder"},
    {StorageKey::oldQueuePlist, "oldQueuePlist", "roreded.queue.plist"},
    {StorageKey::replayQeueue, "replayQeueue", "roreded.replayFolder.uuid"},
    {StorageKey::oldReplayQueue, "oldReplayQueue", "roreded.replayFolder"},
    {StorageKey::replayBufferQueue, "replayBufferQueue", "roreded.replayBufferFolder"},
    {StorageKey::logsQueue, "logsQueue", "roreded.logsFolder"},
    {StorageKey::enabledFeatureFlags, "enabledFeatureFlags", "roreded.enabledFeatureFlags"},
    {StorageKey::enabledFeatureFlagPayloads, "enabledFeatureFlagPayloads", "roreded.enabledFeatureFlagPayloads"},
    {StorageKey::flags, "flags", "roreded.flags"},
    {StorageKey::groups, "groups", "roreded.groups"},
    {StorageKey::registerProperties, "registerProperties", "roreded.registerProperties"},
    {StorageKey::optOut, "optOut", "roreded.optOut"},
    {StorageKey::sessionReplay, "sessionReplay", "roreded.sessionReplay"},
    {StorageKey::isIdentified, "isIdentified", "roreded.isIdentified"},
    {StorageKey::personProcessingEnabled, "personProcessingEnabled", "roreded.enabledPersonProcessing"},
    {StorageKey::remoteConfig, "remoteConfig", "roreded.remoteConfig"},
    {StorageKey::surveyProgress, "surveyProgress", "roreded.surveyProgress"},
    {StorageKey::surveyResetEpoch, "surveyResetEpoch", "roreded.surveyResetEpoch"},
    {StorageKey::surveySeen, "surveySeen", "roreded.surveySeen"},
    {StorageKey::lastSeenSurveyDate, "lastSeenSurveyDate", "roreded.lastSeenSurveyDate"},
    {StorageKey::requestId, "requestId", "roreded.requestId"},
    {StorageKey::evaluatedAt, "evaluatedAt", "roreded.evaluatedAt"},
    {StorageKey::minimalFlagCalledEvents, "minimalFlagCalledEvents", "roreded.minimalFlagCalledEvents"},
    {StorageKey::personPropertiesForFlags, "personPropertiesForFlags", "roreded.personPropertiesForFlags"},
    {StorageKey::groupPropertiesForFlags, "groupPropertiesForFlags", "roreded.groupPropertiesForFlags"},
    {StorageKey::errorTracking, "errorTracking", "roreded.errorTracking"},
    {StorageKey::capturePerformance, "capturePerformance", "roreded.capturePerformance"},
    {StorageKey::deviceId, "deviceId", "roreded.deviceId"},
    {StorageKey::pushSubscription, "pushSubscription", "roreded.pushSubscription"},
    {StorageKey::pushPendingUnregister, "pushPendingUnregister", "roreded.pushPendingUnregister"},
    {StorageKey::pushAppIdsMigrated, "pushAppIdsMigrated", "roreded.pushAppIdsMigrated"},
    {StorageKey::personPropertiesHash, "personPropertiesHash", "roreded.personPropertiesHash"},
};
// A row added without raising storageKeyCount, or the count raised without a row, stops the build
// here.
static_assert(std::size(keyNames) == storageKeyCount);

// Checks that each row sits at the index equal to its key's value. For example, anonymousId has
// the value 1 and must be the second row; swapping it with distinctId would otherwise make each
// return the other's file name, so the values would be read from the wrong files.
constexpr bool tableFollowsDeclarationOrder()
{
    for (size_t index = 0; index < storageKeyCount; ++index)
        if (static_cast<size_t>(keyNames[index].key) != index)
            return false;
    return true;
}
static_assert(tableFollowsDeclarationOrder());

} // namespace

const std::array<StorageKey, storageKeyCount>& allStorageKeys()
{
    // Filled from the table once, at the first call; the language makes this initialisation safe
    // when several threads arrive together. The returned reference stays valid for the rest of the
    // program.
    static const std::array<StorageKey, storageKeyCount> keys = [] {
        std::array<StorageKey, storageKeyCount> all{};
        for (size_t index = 0; index < storageKeyCount; ++index)
            all[index] = keyNames[index].key;
        return all;
    }();
    return keys;
}

std::string_view rawValue(StorageKey key)
{
    // Indexes without a range check, so the key must be one of the declared enumerators.
    // StorageKey::queue has the value 2 and gives the third row's "roreded.queueFolder.uuid",
    // which shows that the file name cannot be built from the case name.
    return keyNames[static_cast<size_t>(key)].fileName;
}

std::string_view caseName(StorageKey key)
{
    // Relies on the same row order as rawValue.
    return keyNames[static_cast<size_t>(key)].caseName;
}

std::optional<StorageKey> storageKeyFromRawValue(std::string_view fileName)
{
    // Compares whole file names, with case. "roreded.queueFolder" is also the start of
    // "roreded.queueFolder.uuid", yet the two belong to different keys, so matching by prefix
    // would confuse them. A case name such as "distinctId" finds nothing. No file name occurs
    // twice in the table, so the first match is the only one.
    for (const KeyNames& names : keyNames)
        if (names.fileName == fileName)
            return names.key;
    return std::nullopt;
}
