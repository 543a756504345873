/*
 * Serves the identity values from in-memory caches, going to the storage when a cache is empty and
 * writing through on each change. An unset distinct id falls back to the anonymous id, which is
 * generated on first need, and the identified flag can be derived by comparing the two. The
 * constructor may seed the storage with a start-up identity before other calls arrive. Getters
 * that need another value call its getter while holding their own lock, so the lock order matters
 * when these calls are changed.
 */
#include "RoreDed/Storage/RoreDedStorageManager.h"

#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Runtime/GuardedTask.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/DeferredStorageWrites.h"
#include "RoreDed/Utils/RoreDedText.h"

RoreDedStorageManager::RoreDedStorageManager(const RoreDedConfig& config)
    : m_storage(config)
    , m_idGen(config.getAnonymousId)
{
    // Runs in the body because the setters it calls need the storage and the locks to be built
    // already.
    applyBootstrap(config);
}

void RoreDedStorageManager::applyBootstrap(const RoreDedConfig& config)
{
    if (!config.bootstrap)
        return;
    const RoreDedBootstrapConfig& bootstrap = *config.bootstrap;
    // Trimming serves this test alone: an id of spaces counts as blank, while an accepted id is
    // stored exactly as given.
    bool blank = !bootstrap.distinctId || trimmingWhitespaceAndNewlines(*bootstrap.distinctId).empty();
    if (blank) {
        if (bootstrap.isIdentifiedId)
            roreDedLog("[RoreDed] RoreDedConfig.bootstrap.isIdentifiedId is true but distinctId is nil or blank; the "
                       "identified bootstrap is ignored.");
        return;
    }
    // An installation that already has an identity keeps it.
    if (m_storage.getString(StorageKey::anonymousId) || m_storage.getBool(StorageKey::isIdentified) == true)
        return;
    if (bootstrap.isIdentifiedId) {
        // No anonymous id is set on this path, so the first getAnonymousId call generates one,
        // separate from the given distinct id.
        setDistinctId(*bootstrap.distinctId);
        setIdentified(true);
    } else {
        setAnonymousId(*bootstrap.distinctId);
    }
}

std::string RoreDedStorageManager::getAnonymousId()
{
    // Locals are destroyed in reverse order, so declaring this before the lock makes it end after
    // the lock is released. The other methods that write keep the same order.
    DeferredStorageWrites flushedAfterTheLock;
    std::lock_guard lock(m_anonLock);
    if (m_anonymousId)
        return *m_anonymousId;
    if (std::optional<std::string> stored = m_storage.getString(StorageKey::anonymousId)) {
        m_anonymousId = stored;
        return *stored;
    }
    // The hook gets the fresh identifier and its result replaces it. If the hook throws, the
    // assignment never happens and the fresh identifier is used.
    RoreDedUUID generated = RoreDedUUID::v7();
    if (m_idGen)
        roreded::runGuarded([&] { generated = m_idGen(generated); }, "the application's anonymous id hook");
    m_anonymousId = generated.toString();
    m_storage.setString(StorageKey::anonymousId, *m_anonymousId);
    return *m_anonymousId;
}

void RoreDedStorageManager::setAnonymousId(std::string_view id)
{
    DeferredStorageWrites flushedAfterTheLock;
    std::lock_guard lock(m_anonLock);
    m_anonymousId = std::string(id);
    m_storage.setString(StorageKey::anonymousId, id);
}

std::string RoreDedStorageManager::getDeviceId()
{
    DeferredStorageWrites flushedAfterTheLock;
    std::lock_guard lock(m_deviceIdLock);
    if (m_deviceId)
        return *m_deviceId;
    if (std::optional<std::string> stored = m_storage.getString(StorageKey::deviceId)) {
        m_deviceId = stored;
        return *stored;
    }
    // Copies the anonymous id current at the first request. Once stored, the copy no longer
    // follows setAnonymousId or reset.
    m_deviceId = getAnonymousId();
    m_storage.setString(StorageKey::deviceId, *m_deviceId);
    return *m_deviceId;
}

std::string RoreDedStorageManager::getDistinctId()
{
    std::lock_guard lock(m_distinctLock);
    if (m_distinctId)
        return *m_distinctId;
    // Remembers that the storage was asked, even when it held nothing, so later calls skip the
    // lookup. The anonymous id returned below is not cached as the distinct id, so a later
    // setAnonymousId shows through.
    if (!m_cachedDistinctId) {
        m_cachedDistinctId = true;
        if (std::optional<std::string> stored = m_storage.getString(StorageKey::distinctId)) {
            m_distinctId = stored;
            return *stored;
        }
    }
    return getAnonymousId();
}

void RoreDedStorageManager::setDistinctId(std::string_view id)
{
    DeferredStorageWrites flushedAfterTheLock;
    std::lock_guard lock(m_distinctLock);
    m_distinctId = std::string(id);
    m_storage.setString(StorageKey::distinctId, id);
}

bool RoreDedStorageManager::isIdentified()
{
    std::lock_guard lock(m_identifiedLock);
    if (!m_isIdentified) {
        std::optional<bool> stored = m_storage.getBool(StorageKey::isIdentified);
        // With no stored flag and no distinct id, both getters return the anonymous id and the
        // answer is false. The derived answer is cached but not written.
        m_isIdentified = stored ? *stored : getDistinctId() != getAnonymousId();
    }
    return *m_isIdentified;
}

void RoreDedStorageManager::setIdentified(bool identified)
{
    DeferredStorageWrites flushedAfterTheLock;
    std::lock_guard lock(m_identifiedLock);
    m_isIdentified = identified;
    m_storage.setBool(StorageKey::isIdentified, identified);
}

bool RoreDedStorageManager::isPersonProcessing()
{
    std::lock_guard lock(m_personProcessingLock);
    if (!m_personProcessingEnabled)
        m_personProcessingEnabled = m_storage.getBool(StorageKey::personProcessingEnabled).value_or(false);
    return *m_personProcessingEnabled;
}

void RoreDedStorageManager::setPersonProcessing(bool enabled)
{
    DeferredStorageWrites flushedAfterTheLock;
    std::lock_guard lock(m_personProcessingLock);
    // An empty optional equals neither true nor false, so the first call after start or reset
    // always writes, even when it sets false.
    if (m_personProcessingEnabled == enabled)
        return;
    m_personProcessingEnabled = enabled;
    m_storage.setBool(StorageKey::personProcessingEnabled, enabled);
}

std::optional<std::string> RoreDedStorageManager::getPersonPropertiesHash()
{
    std::lock_guard lock(m_personPropertiesHashLock);
    if (!m_personPropertiesHash)
        m_personPropertiesHash = m_storage.getString(StorageKey::personPropertiesHash);
    return m_personPropertiesHash;
}

void RoreDedStorageManager::setPersonPropertiesHash(std::string_view hash)
{
    DeferredStorageWrites flushedAfterTheLock;
    std::lock_guard lock(m_personPropertiesHashLock);
    m_personPropertiesHash = std::string(hash);
    m_storage.setString(StorageKey::personPropertiesHash, hash);
}

// Takes the locks one after another, never nested, so it cannot conflict with the order the
// getters use.
void RoreDedStorageManager::reset(bool keepAnonymousId)
{
    {
        std::lock_guard lock(m_distinctLock);
        m_distinctId.reset();
        // Without this, getDistinctId would not look in the storage again and would keep answering
        // with the anonymous id.
        m_cachedDistinctId = false;
    }
    if (!keepAnonymousId) {
        std::lock_guard lock(m_anonLock);
        m_anonymousId.reset();
    }
    {
        std::lock_guard lock(m_identifiedLock);
        m_isIdentified.reset();
    }
    {
        std::lock_guard lock(m_personProcessingLock);
        m_personProcessingEnabled.reset();
    }
    std::lock_guard lock(m_personPropertiesHashLock);
    m_personPropertiesHash.reset();
}
