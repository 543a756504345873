#pragma once

#include "Models/ConversionOptions.h"
#include "Models/QueueItemStatus.h"
#include "Models/Uuid.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

// One file of the conversion queue: which file, with which format and size target it was queued, where it stands,
// and the sizes before and after. A value: it changes by replacing the copy in the settings store's list.
struct QueueItem {
    Uuid id;
    std::filesystem::path sourceURL;
    QueueItemStatus status = QueueItemStatus::queued();
    int64_t originalSizeBytes = 0;   // 0 when the source's size was unreadable
    int64_t convertedSizeBytes = 0;  // 0 until a conversion has completed
    std::chrono::system_clock::time_point createdAt;
    OutputFormat appliedFormat = OutputFormat::png;
    int64_t appliedTargetKB = 0;

    // The source file's own name with its extension.
    std::string filename() const;
    // The whole percentage by which the converted file is smaller than the source, 0 to 99. A missing size on
    // either side and a file that grew both give 0.
    int savedPercentage() const;

    bool operator==(const QueueItem&) const = default;
};

// The size in bytes of the file at `path`, or 0 when it cannot be read: the size recorded on queue items and
// counted in a batch's savings.
int64_t fileSizeOrZero(const std::filesystem::path& path);
