#include "Features/Batch/BatchFileResult.h"

#include "Platform/Image/ImageSource.h"
#include "Services/HumanReadableError.h"

#include <algorithm>

namespace {

// From the headers alone: a 20-megapixel source is not decoded again just to learn its size.
std::optional<PixelSize> pixelSizeOf(const std::filesystem::path& file)
{
    const std::unique_ptr<ImageSource> image = ImageSource::open(file);
    if (!image)
        return std::nullopt;
    const std::optional<ImageDimensions> dimensions = image->uprightDimensions();
    if (!dimensions)
        return std::nullopt;
    // Within the decoding limits, so they fit.
    return PixelSize{static_cast<int32_t>(dimensions->width), static_cast<int32_t>(dimensions->height)};
}

// The longer side that the dimension cap gives a picture whose longer side is `longer`.
double cappedLongerSide(double longer, DimensionScale scale)
{
    switch (scale) {
    case DimensionScale::original:
        return longer;
    case DimensionScale::max1920:
        return std::min(longer, 1920.0);
    case DimensionScale::max1280:
        return std::min(longer, 1280.0);
    case DimensionScale::half:
        return longer * 0.5;
    }
    return longer;
}

} // namespace

std::optional<PixelSize> reducedPixelSize(const std::filesystem::path& source, const std::filesystem::path& output,
                                          DimensionScale scale)
{
    const std::optional<PixelSize> written = pixelSizeOf(output);
    if (!written)
        return std::nullopt;
    const std::optional<PixelSize> original = pixelSizeOf(source);
    if (!original)
        return std::nullopt;
    const double chosen = cappedLongerSide(std::max(original->width, original->height), scale);
    const double drawn = std::max(written->width, written->height);
    if (drawn + 1.0 < chosen)
        return written;
    return std::nullopt;
}

BatchFileResult BatchFileResult::settle(const std::filesystem::path& source, const ConversionResult& result,
                                        const BatchConversionSettings& settings)
{
    BatchFileResult settled;
    settled.m_source = source;
    if (!result) {
        settled.m_errorText = humanReadableError(result.error());
        return settled;
    }
    settled.m_output = result.value();
    settled.m_sourceSize = fileSizeOrZero(source);
    settled.m_outputSize = fileSizeOrZero(result.value());
    // Only the size target draws smaller pictures; a conversion at a quality keeps the chosen dimensions.
    if (settings.mode == CompressionMode::targetKB) {
        settled.m_targetKB = settings.targetKB;
        settled.m_reducedPixelSize = reducedPixelSize(source, result.value(), settings.scale);
    }
    return settled;
}

int64_t BatchFileResult::savedBytes() const
{
    // Both sizes are at least 0, so the difference cannot overflow.
    return std::max<int64_t>(0, m_sourceSize - m_outputSize);
}

bool BatchFileResult::recordOn(QueueItem& item) const
{
    if (item.status.hasEnded())
        return false;
    if (!m_output) {
        item.status = QueueItemStatus::failed(m_errorText);
        return true;
    }
    item.status = QueueItemStatus::completed(*m_output);
    item.convertedSizeBytes = m_outputSize;
    item.originalSizeBytes = m_sourceSize;
    item.conversionTargetKB = m_targetKB;
    item.reducedPixelSize = m_reducedPixelSize;
    return true;
}
