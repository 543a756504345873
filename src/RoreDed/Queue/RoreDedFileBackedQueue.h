#pragma once

#include "Platform/Files/PrivateFolders.h"
#include "RoreDed/Queue/QueueFolderPresence.h"
#include "RoreDed/Queue/QueueSenderLock.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The records of one upload queue on disk: one file per record in one folder, named by a fresh time-ordered
// identifier and holding exactly the record's bytes. The only state in memory is the list of names, oldest
// first; it is rebuilt from the folder's creation times at start-up, so records survive restarts in order.
// Safe to use from any thread; file reads and deletions of a batch happen outside the lock. Several queue objects,
// of one process or several, may share the folder: each adds its own records, and one at a time sends
// (`claimForSending`).
class RoreDedFileBackedQueue {
public:
    struct Entry {
        std::string id; // the file name
        RoreDedData data;
    };
    struct AddResult {
        bool success = false;
        std::optional<std::string> evicted; // the oldest record, dropped to make room
    };

    // Creates the folder (owner-only), moves the records of the older layouts into it (folders of record files, or a legacy
    // file holding one JSON array of events), lists it and keeps the newest `maxSize` records. Synchronous. A folder
    // that is a link, another user's or open to other writers is refused: the queue then stays empty and stores
    // nothing.
    RoreDedFileBackedQueue(std::filesystem::path queue, const std::vector<std::filesystem::path>& oldQueues,
                           std::optional<int64_t> maxSize);
    // The same for the folder `queue` inside the storage's checked folder, reached from it; when the storage's
    // folder was refused (null), the queue stays empty and stores nothing without a word (the storage said so).
    RoreDedFileBackedQueue(const std::shared_ptr<const platformfiles::PrivateFolder>& storageFolder,
                           std::filesystem::path queue, const std::vector<std::filesystem::path>& oldQueues,
                           std::optional<int64_t> maxSize);

    int64_t depth() const;
    std::vector<std::string> items() const;

    // Stores the record; with a limit (`maxSize`, else the queue's own) a full queue drops its oldest record.
    // A failed write changes nothing.
    AddResult add(const RoreDedData& data, std::optional<int64_t> maxSize = std::nullopt);
    // Takes over the record file `name` from another open folder under its name, by one move, behind the records
    // already queued; the queue's own limit applies as to an add. A failed move changes nothing.
    AddResult moveIn(const platformfiles::PrivateFolder& from, const std::string& name);
    // Up to `count` records from the front, oldest first, of at most `byteLimit` bytes together (judged from the
    // files' sizes before reading them; the first record is taken whatever its size). Names whose files are
    // missing or cannot be read for a lasting reason are dropped (and the latter deleted); a file that is only not
    // readable for now (permission) ends the read there and stays.
    std::vector<Entry> peekEntries(size_t count, size_t byteLimit = SIZE_MAX);
    // The records' bytes alone, read as peekEntries reads them.
    std::vector<RoreDedData> peek(size_t count);
    // Drops the record at `index` (0 is the oldest) and deletes its file; false when there is none there.
    bool deleteAt(size_t index);
    // Takes up to `count` records from the front out of the queue and hands them over, oldest first, deleting
    // their files. The names are taken under the lock and a reload meanwhile leaves them out, so no record is
    // handed out twice by pops, or by a pop and a later peek; a file that is only not readable for now goes back to
    // the front with the names after it. (Records an upload has already read with peekEntries are not guarded:
    // popping them may send them twice.)
    std::vector<Entry> pop(size_t count);
    // Drops these names and deletes their files; names not queued delete nothing.
    void remove(const std::vector<std::string>& ids);
    // Drops every record and deletes its file. A batch already handed out finds nothing left to remove.
    void clear();
    // Rebuilds the list from the folder as at start-up (oldest first by creation time, the newest `maxSize`
    // kept), so records that another writer put into the folder are picked up. Adds wait while the folder is
    // listed, so none is lost.
    void reloadFromDisk();

    // The right to read, send and remove records now, held until the lock is released, or nothing while another
    // queue object on the folder holds it. Records others have sent meanwhile are dropped from the list as missing
    // when read. Records others added are taken into the list when no one else is on the folder to send them, or to
    // be writing one: when others were there at the last claim and have gone since (ended, or killed), and when this
    // list has run empty.
    std::shared_ptr<QueueSenderLock> claimForSending();
    // The folder, held open; null when it was refused. Outlives this object for as long as it is held.
    std::shared_ptr<const platformfiles::PrivateFolder> folder() const { return m_folder; }

private:
    struct Loaded {
        std::vector<Entry> entries;
        std::vector<std::string> pruned; // missing or unreadable for good; the latter deleted
        size_t unreadFrom;               // where a file not readable for now stopped the read, else the end
    };
    // Moves the older layouts' records in and lists the folder, once it is taken.
    void load(const std::vector<std::filesystem::path>& oldQueues);
    // Puts a new record's file in place with `place` (given its name) and appends the name, evicting the oldest
    // beyond the limit.
    AddResult store(std::string name, std::optional<int64_t> limit,
                    const std::function<bool(const std::string&)>& place);
    Loaded loadEntries(const std::vector<std::string>& names, size_t count, size_t byteLimit = SIZE_MAX);

    const std::filesystem::path m_queue;
    const std::optional<int64_t> m_maxSize;
    // The folder, held open since it was taken; null when it was refused. Every record is reached from it. Set
    // once, in the constructor.
    std::shared_ptr<const platformfiles::PrivateFolder> m_folder;
    mutable roreded::GatedMutex m_itemsLock;
    std::vector<std::string> m_items;
    std::set<std::string> m_popping; // taken by a pop that has not deleted their files yet
    std::set<std::string> m_placing; // being written or moved in, not listed yet
    std::unique_ptr<QueueFolderPresence> m_presence; // set once, in the constructor, with the folder
    std::atomic<bool> m_othersSeen = false;         // others were on the folder at the last claim
};
