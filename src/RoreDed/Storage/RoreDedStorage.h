#pragma once

#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Storage/StorageKey.h"
#include "RoreDed/Storage/StoredFileVersion.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace platformfiles {
class PrivateFolder;
}
class RoreDedConfig;
class StorageWriteOrder;
class SurveyStateCoordinator;

// The analytics client's persistent key-value store: one folder per project, one JSON file per storage key.
// A dictionary or array is stored as it is; any other value is wrapped as {<file name>: value}. No operation
// throws: failures become diagnostics, reads then yield nothing and writes leave the old file in place.
//
// Every read goes to the key's file (or to a write of it not landed yet), so several instances over one folder
// (two clients of one key, an extension sharing its application's group, another process) see each other's writes.
// The documents read on every capture (super properties and groups) are kept with the version of the file they
// came from, and read again only when another version is at the file's path (see StoredFileVersion): one stat a
// read while nothing changes.
//
// A write is decided at once: from then on the readers of every instance over the folder in this process get its
// value, and it lands in the order the key's writes were decided, never over a later one. Its bytes reach the disk
// before they take the file's name, at once, or, for a caller holding a lock of the client, after the lock is let go
// (see DeferredStorageWrites). Callers serialise their read-modify-writes of a key. Survey-state sections are
// serialised within the process and, through a file lock in the folder, with other processes sharing it.
class RoreDedStorage {
public:
    // Finds the storage root (in the application group's container when the configuration names a group),
    // merges older layouts into it, and creates the project folder, excluded from backups. The folders from below
    // the user's data home down to the project folder are made or kept owner-only (mode 0700); when one is refused
    // (a link, another user's), nothing below it is read or written and the client runs without storage.
    explicit RoreDedStorage(const RoreDedConfig& config);
    virtual ~RoreDedStorage();
    RoreDedStorage(const RoreDedStorage&) = delete;
    RoreDedStorage& operator=(const RoreDedStorage&) = delete;

    // The project's storage folder; the upload queues keep their folders directly inside it.
    const std::filesystem::path& appFolderUrl() const { return m_appFolder; }
    // The same folder held open since it was checked, through which every file in it is reached; null when it was
    // refused.
    const std::shared_ptr<const platformfiles::PrivateFolder>& folder() const { return m_folder; }
    std::filesystem::path url(StorageKey key) const;

    // The key's document, any JSON value; nothing when missing or unreadable.
    std::optional<RoreDedValue> getJson(StorageKey key) const;
    // The typed value, bare or wrapped under the key's file name; nothing otherwise.
    std::optional<std::string> getString(StorageKey key) const;
    std::optional<bool> getBool(StorageKey key) const;
    // An integer, or any number's integer part.
    std::optional<int64_t> getInt(StorageKey key) const;
    // The document when it is an object.
    std::optional<RoreDedProperties> getDictionary(StorageKey key) const;

    // Replaces the key's file in one step, after its bytes reach the disk; a value JSON cannot carry removes the file
    // instead. Every write and removal goes through setJson and remove, which tests may override to stand between
    // the client and the disk.
    virtual void setJson(StorageKey key, const RoreDedValue& value);
    void setString(StorageKey key, std::string_view contents);
    void setBool(StorageKey key, bool contents);
    void setInt(StorageKey key, int64_t contents);
    void setDictionary(StorageKey key, const RoreDedProperties& contents);
    virtual void remove(StorageKey key);

    // Rotates the survey epoch and deletes the identity and user-state files, inside one survey-state section.
    // The queues, the device id, the remote configuration, the push state and a persisted opt-out are kept.
    void reset(bool keepAnonymousId);

    // Runs the body with the current survey epoch inside a survey-state section and returns what it returns.
    template<typename Body>
    std::invoke_result_t<Body, const std::string&> withSurveyState(Body&& body)
    {
        using Result = std::invoke_result_t<Body, const std::string&>;
        if constexpr (std::is_void_v<Result>) {
            runSurveyState([&](const std::string& epoch) { body(epoch); });
        } else {
            std::optional<Result> result;
            runSurveyState([&](const std::string& epoch) { result.emplace(body(epoch)); });
            return std::move(*result);
        }
    }

private:
    void runSurveyState(const std::function<void(const std::string& epoch)>& body);
    std::string currentSurveyEpoch(bool coordinated);
    bool storeSurveyEpoch(const std::string& epoch);
    void rotateSurveyEpoch();
    bool revocationMarkerExists() const;
    // The key's file as it is: an empty optional inside when there is none, nothing when it cannot be read.
    std::optional<std::optional<std::string>> readFile(StorageKey key) const;
    std::optional<RoreDedValue> parseDocument(StorageKey key, const std::string& bytes) const;
    std::optional<RoreDedValue> readDocument(StorageKey key) const;

    std::filesystem::path m_appFolder;
    // Null when a folder on the way was refused: then nothing is read or written, and every read yields nothing.
    std::shared_ptr<const platformfiles::PrivateFolder> m_folder;
    std::shared_ptr<SurveyStateCoordinator> m_surveyState;
    // One per folder, shared with every instance over it and with the writes whose flushes are held back.
    std::shared_ptr<StorageWriteOrder> m_writeOrder;
    // The last document parsed of each kept key, with the version of the file it came from.
    struct KeptDocument {
        StoredFileVersion version;
        std::optional<RoreDedValue> document;
    };
    std::optional<RoreDedValue> keptDocument(StorageKey key) const;
    mutable roreded::GatedMutex m_documentsLock;
    mutable std::map<StorageKey, KeptDocument> m_documents;
};
