#pragma once

#include "RoreDed/Runtime/Clock.h"

#include <filesystem>

// Moves every entry of an older queue folder, under its own name, into the queue's folder; then deletes the old
// folder with whatever could not be moved.
void migrateOldQueueFolder(const std::filesystem::path& queue, const std::filesystem::path& oldQueueFolder);

// Writes each event object of a legacy queue file (one JSON array) to a file of its own in the queue's folder,
// named by the event's time in seconds since 1970 (the migration's time when it has none), then deletes the
// legacy file. Events with the same time get distinct names, so none is lost.
void migrateOldQueue(const std::filesystem::path& queue, const std::filesystem::path& oldQueue,
                     const roreded::Clock& clock = *roreded::Clock::system());
