#pragma once

#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Storage/StorageFiles.h"
#include "RoreDed/Storage/StorageKey.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

// The order of one storage's writes, whose flushes may end in any order (see DeferredStorageWrites). Each write is
// numbered as it is decided, and its flushed file takes the key's name only when no later write or removal of the
// key has landed, so an earlier value never replaces a later one. Until the latest decided write has landed (or
// failed), its bytes are the key's value for the storage's readers.
class StorageWriteOrder {
public:
    // Numbers a write of those bytes to the key's file.
    uint64_t decide(StorageKey key, std::shared_ptr<const std::string> bytes);
    // The bytes of the key's latest write that has not landed yet, or null.
    std::shared_ptr<const std::string> pending(StorageKey key) const;
    // Lands write `sequence` with its flushed file, or discards the file when a later one has landed. Nothing, or
    // the error that stopped the write.
    std::optional<std::string> land(int folder, StorageKey key, uint64_t sequence, const FlushedFile& file);
    // Removes the key's file now; writes decided before never land.
    std::optional<std::string> remove(int folder, StorageKey key);

private:
    struct KeyWrites {
        uint64_t decided = 0;
        uint64_t landed = 0;
        std::shared_ptr<const std::string> pending;
    };
    mutable roreded::GatedMutex m_lock;
    std::map<StorageKey, KeyWrites> m_keys;
};
