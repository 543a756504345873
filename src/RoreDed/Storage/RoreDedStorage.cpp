/*
 * Maps each storage key to one JSON file in the project's folder and reports failures as log
 * lines. A read first takes a write that is decided but not landed, then a kept parse or the file
 * itself. A write is serialised, gets its sequence number from the write order shared over the
 * folder, and lands in a flush that may run later. Survey sections go through the folder's
 * coordinator and hand their body an epoch identifier; a reset replaces that epoch before it
 * deletes the user's files. When the folder is refused, m_folder stays null and operations test it
 * before touching the disk.
 */
#include "RoreDed/Storage/RoreDedStorage.h"

#include "Platform/Files/PrivateFolders.h"
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/DeferredStorageWrites.h"
#include "RoreDed/Storage/SharedPerFolder.h"
#include "RoreDed/Storage/StorageFiles.h"
#include "RoreDed/Storage/StorageLocation.h"
#include "RoreDed/Storage/StorageMigration.h"
#include "RoreDed/Storage/StorageWriteOrder.h"
#include "RoreDed/Storage/SurveyStateCoordinator.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/JSONWriter.h"
#include "RoreDed/Utils/RoreDedApplicationInfo.h"
#include "RoreDed/Utils/RoreDedUUID.h"

#include <cctype>
#include <cmath>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The file's presence alone counts, not its contents: while it exists, currentSurveyEpoch ignores
// the stored epoch.
constexpr const char* revocationMarkerName = "roreded.surveyResetRevoked";

// Deleted by a reset, in this order, after the survey epoch is rotated. The opt-out is not among them: a user
// who opted out stays opted out across a reset.
constexpr StorageKey resetKeys[] = {
    StorageKey::distinctId,
    StorageKey::anonymousId,
    StorageKey::oldQueueFolder,
    StorageKey::oldQueuePlist,
    StorageKey::oldReplayQueue,
    StorageKey::flags,
    StorageKey::enabledFeatureFlags,
    StorageKey::enabledFeatureFlagPayloads,
    StorageKey::groups,
    StorageKey::registerProperties,
    StorageKey::isIdentified,
    StorageKey::personProcessingEnabled,
    StorageKey::surveySeen,
    StorageKey::surveyProgress,
    StorageKey::lastSeenSurveyDate,
    StorageKey::requestId,
    StorageKey::minimalFlagCalledEvents,
    StorageKey::personPropertiesForFlags,
    StorageKey::groupPropertiesForFlags,
    StorageKey::personPropertiesHash,
    StorageKey::sessionReplay,
    StorageKey::errorTracking,
    StorageKey::capturePerformance,
};

// New survey epochs are random identifiers in upper-case text.
std::string newSurveyEpoch()
{
    std::string text = RoreDedUUID::random().toString();
    for (char& character : text)
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    return text;
}

std::string keyName(StorageKey key)
{
    return std::string(caseName(key));
}

// The value itself when it has the wanted type, else the entry under the key's file name of a wrapping object.
template<typename T>
const RoreDedValue* typedEntry(const RoreDedValue& document, StorageKey key)
{
    // The returned pointer aims into `document`, so a caller must copy the value out while its
    // document is alive.
    if (document.is<T>())
        return &document;
    if (const auto* object = document.getIf<RoreDedProperties>()) {
        auto entry = object->find(std::string(rawValue(key)));
        if (entry != object->end() && entry->second.is<T>())
            return &entry->second;
    }
    return nullptr;
}

std::optional<int64_t> integerOf(const RoreDedValue& value)
{
    if (const auto* integer = value.getIf<int64_t>())
        return *integer;
    if (const auto* number = value.getIf<double>()) {
        // Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3. NaN fails both comparisons
        // below and so yields nothing.
        double whole = std::trunc(*number);
        // Only numbers whose integer part fits; 2^63 itself does not.
        if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)
            return static_cast<int64_t>(whole);
    }
    return std::nullopt;
}

// Each instance over a refused folder (the identity store makes its own, and every set-up makes new ones) would
// say the same; the process says it once.
void reportRefusalOnce(const std::string& line)
{
    static roreded::GatedMutex reportedLock;
    static std::set<std::string> reported;
    {
        // The insertion both tests and records the line, so of two threads with the same line only
        // one goes on to log it. The lock is let go before logging.
        std::lock_guard lock(reportedLock);
        if (!reported.insert(line).second)
            return;
    }
    roreDedLog(line);
}

// The documents read on every capture.
bool isKeptInMemory(StorageKey key)
{
    return key == StorageKey::registerProperties || key == StorageKey::groups;
}

} // namespace

// The private write order made here lets getJson ask for pending writes even when the folder is
// refused and the constructor returns early. Once the folder is open and the older layouts are
// merged, the last line swaps in the order shared over the folder.
RoreDedStorage::RoreDedStorage(const RoreDedConfig& config) : m_writeOrder(std::make_shared<StorageWriteOrder>())
{
    StorageRoot root = findStorageRoot(config.appGroupIdentifier);
    m_appFolder = root.path / safePathComponent(config.projectToken());
    platformfiles::Result<std::shared_ptr<const platformfiles::PrivateFolder>> folder
        = platformfiles::PrivateFolder::open(userDataHome(), m_appFolder);
    // Returning here leaves m_folder and m_surveyState null and skips the merge and migration
    // below.
    if (!folder) {
        reportRefusalOnce(folder.error().localizedDescription + "; the client runs without storage");
        return;
    }
    m_folder = std::move(folder.value());
    if (root.legacyGroupFolder) {
        mergeLegacyGroupFolder(*root.legacyGroupFolder, root.path,
                               RoreDedApplicationInfo::current().isAppGroupExtension ? MergingProgram::extension
                                                                                     : MergingProgram::mainApplication);
    }
    // A failure here is only logged; the store works the same without the exclusion.
    if (std::optional<std::string> error = excludeFromBackup(m_folder->descriptor()))
        roreDedLog("Failed to exclude storage directory from backup: " + *error);
    migrateRootFilesIntoProjectFolder(root.path, m_appFolder);
    // The predicate accepts the names this class writes: the key files and the revocation marker,
    // which is not a storage key.
    removeStaleTemporaryFiles(m_folder->descriptor(), [](std::string_view name) {
        return storageKeyFromRawValue(name) || name == revocationMarkerName;
    });
    m_surveyState = SurveyStateCoordinator::forFolder(m_folder);
    m_writeOrder = sharedPerFolder<StorageWriteOrder>(*m_folder, [] { return std::make_shared<StorageWriteOrder>(); });
}

RoreDedStorage::~RoreDedStorage() = default;

fs::path RoreDedStorage::url(StorageKey key) const
{
    return m_appFolder / rawValue(key);
}

std::optional<RoreDedValue> RoreDedStorage::getJson(StorageKey key) const
{
    // A pending write comes before both the kept copy and the file, since these can still hold the
    // older value until it lands.
    if (std::shared_ptr<const std::string> pending = m_writeOrder->pending(key))
        return parseDocument(key, *pending);
    return isKeptInMemory(key) ? keptDocument(key) : readDocument(key);
}

std::optional<RoreDedValue> RoreDedStorage::keptDocument(StorageKey key) const
{
    if (!m_folder)
        return std::nullopt;
    const int folder = m_folder->descriptor();
    const std::string file(rawValue(key));
    {
        // Let go before the file is read and parsed, so two threads may read the same file at
        // once; the later one then overwrites the entry of the earlier.
        std::lock_guard lock(m_documentsLock);
        if (auto kept = m_documents.find(key);
            kept != m_documents.end() && kept->second.version.isCurrent(folder, file))
            return kept->second.document;
    }
    // Taken before the read and checked after it: when the name held that version throughout, the bytes are its.
    std::optional<StoredFileVersion> version = StoredFileVersion::take(folder, file);
    std::optional<std::optional<std::string>> bytes = readFile(key);
    if (!bytes)
        return std::nullopt;
    std::optional<RoreDedValue> document = *bytes ? parseDocument(key, **bytes) : std::nullopt;
    // A file that holds no document is not kept: it is diagnosed on every read until it is next written.
    if ((document || !*bytes) && version && version->isCurrent(folder, file)) {
        std::lock_guard lock(m_documentsLock);
        // The document is empty here when the file was missing. The lookup above then answers
        // later reads with nothing, without opening a file, for as long as that version is
        // current.
        m_documents[key] = KeptDocument{std::move(*version), document};
    }
    return document;
}

std::optional<std::optional<std::string>> RoreDedStorage::readFile(StorageKey key) const
{
    if (!m_folder)
        return std::nullopt;
    FileContents contents = readWholeFile(m_folder->descriptor(), rawValue(key));
    // A missing file is an ordinary state and is not logged, unlike one that exists but cannot be
    // read.
    if (contents.missing)
        return std::optional<std::string>();
    if (!contents.bytes) {
        roreDedLog("Error reading data from key " + keyName(key) + ": " + contents.error);
        return std::nullopt;
    }
    return std::move(contents.bytes);
}

std::optional<RoreDedValue> RoreDedStorage::parseDocument(StorageKey key, const std::string& bytes) const
{
    std::optional<RoreDedValue> value = parseJSONValue(bytes);
    if (!value)
        roreDedLog("Failed to serialize key '" + keyName(key) + "' error: the file holds no readable JSON document");
    return value;
}

std::optional<RoreDedValue> RoreDedStorage::readDocument(StorageKey key) const
{
    std::optional<std::optional<std::string>> file = readFile(key);
    // A failed read, a missing file and unparsable bytes all come out as nothing, so callers of
    // getJson cannot tell them apart.
    return file && *file ? parseDocument(key, **file) : std::nullopt;
}

std::optional<std::string> RoreDedStorage::getString(StorageKey key) const
{
    std::optional<RoreDedValue> document = getJson(key);
    if (!document)
        return std::nullopt;
    if (const RoreDedValue* entry = typedEntry<std::string>(*document, key))
        return *entry->getIf<std::string>();
    return std::nullopt;
}

std::optional<bool> RoreDedStorage::getBool(StorageKey key) const
{
    std::optional<RoreDedValue> document = getJson(key);
    if (!document)
        return std::nullopt;
    if (const RoreDedValue* entry = typedEntry<bool>(*document, key))
        return *entry->getIf<bool>();
    return std::nullopt;
}

std::optional<int64_t> RoreDedStorage::getInt(StorageKey key) const
{
    std::optional<RoreDedValue> document = getJson(key);
    if (!document)
        return std::nullopt;
    if (std::optional<int64_t> bare = integerOf(*document))
        return bare;
    if (const auto* object = document->getIf<RoreDedProperties>()) {
        auto entry = object->find(std::string(rawValue(key)));
        if (entry != object->end())
            return integerOf(entry->second);
    }
    return std::nullopt;
}

std::optional<RoreDedProperties> RoreDedStorage::getDictionary(StorageKey key) const
{
    std::optional<RoreDedValue> document = getJson(key);
    if (document && document->is<RoreDedProperties>())
        return *document->getIf<RoreDedProperties>();
    return std::nullopt;
}

void RoreDedStorage::setJson(StorageKey key, const RoreDedValue& value)
{
    if (!m_folder)
        return;
    bool stored = value.is<RoreDedProperties>() || value.is<RoreDedArray>();
    std::optional<std::string> json =
        stored ? writeJSON(value) : writeJSON(RoreDedValue(RoreDedProperties{{std::string(rawValue(key)), value}}));
    if (!json) {
        roreDedLog("Failed to serialize key '" + keyName(key) + "' error: the value is not a JSON value");
        remove(key);
        return;
    }
    // Checked before the write is decided, so an oversized value leaves the previous one in place
    // for readers, whereas the unserialisable value above removes it.
    if (json->size() > maximumStoredValueBytes) {
        roreDedLog("Failed to write data for key '" + keyName(key) + "' error: the value takes "
                   + std::to_string(json->size()) + " bytes, more than the " + std::to_string(maximumStoredValueBytes)
                   + " bytes the client stores in one file");
        return;
    }
    // Shared between the write order, which serves it to readers while the write is pending, and
    // the flush, which may run after this call has returned.
    auto bytes = std::make_shared<const std::string>(std::move(*json));
    const uint64_t sequence = m_writeOrder->decide(key, bytes);
    // Captures the folder and the write order by shared pointer and not `this`, so a held-back
    // flush still works after this storage is destroyed.
    DeferredStorageWrites::flushLater([folder = m_folder, order = m_writeOrder, key, sequence, bytes] {
        FlushedFile file = writeFlushedTemporaryFile(folder->descriptor(), rawValue(key), *bytes);
        // The sequence number settles races between flushes: if writes 5 and 6 of a key are
        // flushed in reverse, 6 lands and 5 must not replace it. The result of the temporary write
        // is passed on unchecked, so its failure also surfaces through land.
        if (std::optional<std::string> error = order->land(folder->descriptor(), key, sequence, file))
            roreDedLog("Failed to write data for key '" + keyName(key) + "' error: " + *error);
    });
}

void RoreDedStorage::setString(StorageKey key, std::string_view contents)
{
    setJson(key, RoreDedValue(std::string(contents)));
}

void RoreDedStorage::setBool(StorageKey key, bool contents)
{
    setJson(key, RoreDedValue(contents));
}

void RoreDedStorage::setInt(StorageKey key, int64_t contents)
{
    setJson(key, RoreDedValue(contents));
}

void RoreDedStorage::setDictionary(StorageKey key, const RoreDedProperties& contents)
{
    setJson(key, RoreDedValue(contents));
}

void RoreDedStorage::remove(StorageKey key)
{
    if (!m_folder)
        return;
    // Goes through the write order instead of deleting the file directly; otherwise a held-back
    // write decided earlier could land afterwards and bring the file back.
    if (std::optional<std::string> error = m_writeOrder->remove(m_folder->descriptor(), key))
        roreDedLog("Error trying to delete file " + url(key).string() + " " + *error);
}

void RoreDedStorage::reset(bool keepAnonymousId)
{
    if (!m_folder)
        return;
    withSurveyState([&](const std::string&) {
        // Comes before the deletions because remove only logs a failure and the loop carries on: a
        // file left behind should not sit beside the epoch it was written under.
        rotateSurveyEpoch();
        for (StorageKey key : resetKeys) {
            // Spares the anonymous id only; the distinct id is deleted either way.
            if (key == StorageKey::anonymousId && keepAnonymousId)
                continue;
            remove(key);
        }
    });
}

void RoreDedStorage::runSurveyState(const std::function<void(const std::string& epoch)>& body)
{
    // Without a folder there is no coordinator, so the body runs outside any section, with an
    // epoch that is stored nowhere.
    if (!m_folder) {
        body(newSurveyEpoch());
        return;
    }
    // The body has to run before this returns: withSurveyState dereferences the result that the
    // body's call fills in.
    m_surveyState->run([&](bool coordinated) { body(currentSurveyEpoch(coordinated)); });
}

bool RoreDedStorage::revocationMarkerExists() const
{
    struct stat status {};
    // Looks at the name itself without following it, so a link by that name counts as the marker
    // even when its target is missing.
    return ::fstatat(m_folder->descriptor(), revocationMarkerName, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string RoreDedStorage::currentSurveyEpoch(bool coordinated)
{
    // Only a reader holding the file lock may use or create the shared epoch; any other gets one of its own.
    if (!coordinated || m_surveyState->epochUnavailable.load() || revocationMarkerExists())
        return newSurveyEpoch();
    // Stored text that does not parse as a UUID is treated like a missing epoch and replaced
    // below.
    if (std::optional<std::string> stored = getString(StorageKey::surveyResetEpoch);
        stored && RoreDedUUID::fromString(*stored))
        return *stored;
    std::string epoch = newSurveyEpoch();
    // When storing fails, a second identifier is returned, because the first may have reached the
    // file even though the check failed; the caller's epoch then matches nothing stored.
    return storeSurveyEpoch(epoch) ? epoch : newSurveyEpoch();
}

bool RoreDedStorage::storeSurveyEpoch(const std::string& epoch)
{
    // Written at once and not through setJson, whose flush may be held back: the callers need to
    // know now whether the epoch was stored.
    std::optional<std::string> json =
        writeJSON(RoreDedValue(RoreDedProperties{{std::string(rawValue(StorageKey::surveyResetEpoch)), epoch}}));
    if (std::optional<std::string> error
        = writeFileAtomically(m_folder->descriptor(), rawValue(StorageKey::surveyResetEpoch), *json)) {
        roreDedLog("Failed to persist survey reset epoch: " + *error);
        return false;
    }
    // Reads the epoch back, so success means that readers of the key get exactly this value.
    return getString(StorageKey::surveyResetEpoch) == epoch;
}

void RoreDedStorage::rotateSurveyEpoch()
{
    std::atomic<bool>& unavailable = m_surveyState->epochUnavailable;
    // Raised before the first attempt and lowered only on the paths that retire the old epoch. If
    // every step fails it stays raised, and currentSurveyEpoch keeps handing out one-off epochs.
    unavailable.store(true);
    if (storeSurveyEpoch(newSurveyEpoch())) {
        // The marker goes only after the new epoch is stored; removed earlier, it would make the
        // old epoch usable again. If it cannot be removed, the new epoch stays unused as well.
        if (std::optional<std::string> error = removeEntry(m_folder->descriptor(), revocationMarkerName))
            roreDedLog("Unable to clear survey epoch revocation: " + *error);
        else
            unavailable.store(false);
        return;
    }
    // The new epoch could not be stored: the old one must not stay in use, so it goes, or is revoked.
    if (!removeEntry(m_folder->descriptor(), rawValue(StorageKey::surveyResetEpoch))) {
        unavailable.store(false);
        return;
    }
    // The flag lives in memory only, while the marker in the folder also tells other processes and
    // later runs to ignore the old epoch. An empty file is enough.
    if (std::optional<std::string> failure = writeFileAtomically(m_folder->descriptor(), revocationMarkerName, "")) {
        roreDedLog("Unable to revoke survey reset epoch; shared reset could not be persisted: " + *failure);
        return;
    }
    // The marker now does the work of the flag, so the flag can be lowered.
    unavailable.store(false);
}
