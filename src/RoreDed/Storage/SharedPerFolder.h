#pragma once

#include "Platform/Files/PrivateFolders.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <sys/stat.h>

// The one T of the folder in this process, made by `make` when none is held anywhere: the storage instances over
// one folder share what must be one per folder (its survey-state file lock, the order of its writes). Keyed by the
// folder itself, whatever path led to it.
template<typename T, typename Make>
std::shared_ptr<T> sharedPerFolder(const platformfiles::PrivateFolder& folder, Make&& make)
{
    static roreded::GatedMutex registryMutex;
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<T>> registry;
    struct stat status {};
    std::pair<dev_t, ino_t> key{0, 0};
    if (::fstat(folder.descriptor(), &status) == 0)
        key = {status.st_dev, status.st_ino};
    std::lock_guard lock(registryMutex);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<T>& slot = registry[key];
    std::shared_ptr<T> shared = slot.lock();
    if (!shared) {
        shared = make();
        slot = shared;
    }
    return shared;
}
