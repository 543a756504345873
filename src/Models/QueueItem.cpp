#include "Models/QueueItem.h"

#include <limits>
#include <system_error>

std::string QueueItem::filename() const
{
    return sourceURL.filename().string();
}

int QueueItem::savedPercentage() const
{
    const int64_t source = originalSizeBytes;
    const int64_t converted = convertedSizeBytes;
    if (source <= 0 || converted <= 0)
        return 0;
    // Both sizes are positive, so the difference cannot overflow.
    const double percentage = static_cast<double>(source - converted) / static_cast<double>(source) * 100.0;
    return percentage > 0 ? static_cast<int>(percentage) : 0;
}

bool QueueItem::isOverTarget() const
{
    if (!status.asCompleted() || !conversionTargetKB)
        return false;
    // Compared in kilobytes so a huge target cannot overflow a byte count; a file that is one byte over is over.
    const int64_t wholeKB = convertedSizeBytes / 1024;
    const bool partKB = convertedSizeBytes % 1024 != 0;
    return wholeKB > *conversionTargetKB || (wholeKB == *conversionTargetKB && partKB);
}

int64_t fileSizeOrZero(const std::filesystem::path& path)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > static_cast<std::uintmax_t>(std::numeric_limits<int64_t>::max()))
        return 0;
    return static_cast<int64_t>(size);
}
