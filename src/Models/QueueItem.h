#pragma once

#include "Models/ConversionOptions.h"
#include "Models/QueueItemStatus.h"
#include "Models/Uuid.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// An image's size in pixels.
struct PixelSize {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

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
    // What the conversion that completed the item aimed at: its size target in kilobytes of 1024 bytes, or nothing
    // when it converted at a quality.
    std::optional<int64_t> conversionTargetKB = std::nullopt;
    // The output's size in pixels when meeting the size target drew it smaller than the chosen dimensions.
    std::optional<PixelSize> reducedPixelSize = std::nullopt;

    // The source file's own name with its extension.
    std::string filename() const;
    // The whole percentage by which the converted file is smaller than the source, 0 to 99. A missing size on
    // either side and a file that grew both give 0.
    int savedPercentage() const;
    // A completed output larger than the size target its conversion aimed at.
    bool isOverTarget() const;

    bool operator==(const QueueItem&) const = default;
};

// The size in bytes of the file at `path`, or 0 when it cannot be read: the size recorded on queue items and
// counted in a batch's savings.
int64_t fileSizeOrZero(const std::filesystem::path& path);
