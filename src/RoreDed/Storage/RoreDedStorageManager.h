#pragma once

#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Utils/RoreDedUUID.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class RoreDedConfig;

// The identity of the current user and device: anonymous, distinct and device ids, whether the user is
// identified, whether events process the person profile, and the hash of the last person properties sent.
// Each value is read from its file at most once between resets and then served from a cache behind a lock of
// its own; every change is written through at once. A value that cannot be written stays cached.
//
// Every operation may be called from any thread. Nested locks are always taken in these orders: distinct id
// then anonymous id, device id then anonymous id, identified flag then distinct id; the anonymous-id lock is
// never held while another is taken.
class RoreDedStorageManager {
public:
    // Opens a storage of its own over the configuration's folder and applies the configuration's start-up
    // identity.
    explicit RoreDedStorageManager(const RoreDedConfig& config);
    RoreDedStorageManager(const RoreDedStorageManager&) = delete;
    RoreDedStorageManager& operator=(const RoreDedStorageManager&) = delete;

    // The stored anonymous id, else a new lower-case time-ordered identifier passed through the configuration's
    // hook, stored.
    std::string getAnonymousId();
    void setAnonymousId(std::string_view id);
    // The first anonymous id this installation ever had; it survives every reset.
    std::string getDeviceId();
    // The stored distinct id, else the anonymous id.
    std::string getDistinctId();
    void setDistinctId(std::string_view id);
    // The stored flag, else whether the distinct id differs from the anonymous id.
    bool isIdentified();
    void setIdentified(bool identified);
    bool isPersonProcessing();
    void setPersonProcessing(bool enabled);
    std::optional<std::string> getPersonPropertiesHash();
    void setPersonPropertiesHash(std::string_view hash);

    // Forgets the cached identity (the anonymous id only unless kept); the device id stays. The files are
    // deleted by the storage's own reset, which the caller runs first.
    void reset(bool keepAnonymousId);

    RoreDedStorage& storage() { return m_storage; }

private:
    void applyBootstrap(const RoreDedConfig& config);

    RoreDedStorage m_storage;
    roreded::GatedMutex m_anonLock;
    roreded::GatedMutex m_distinctLock;
    roreded::GatedMutex m_deviceIdLock;
    roreded::GatedMutex m_identifiedLock;
    roreded::GatedMutex m_personProcessingLock;
    roreded::GatedMutex m_personPropertiesHashLock;
    const std::function<RoreDedUUID(const RoreDedUUID&)> m_idGen;
    std::optional<std::string> m_distinctId;
    bool m_cachedDistinctId = false;
    std::optional<std::string> m_anonymousId;
    std::optional<std::string> m_deviceId;
    std::optional<bool> m_isIdentified;
    std::optional<bool> m_personProcessingEnabled;
    std::optional<std::string> m_personPropertiesHash;
};
