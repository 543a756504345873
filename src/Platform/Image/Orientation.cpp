#include "Platform/Image/Orientation.h"

#include <algorithm>
#include <cstring>

Orientation orientationFromTag(uint32_t value)
{
    return value >= 1 && value <= 8 ? static_cast<Orientation>(value) : Orientation::up;
}

bool orientationSwapsSides(Orientation orientation)
{
    return static_cast<int>(orientation) >= static_cast<int>(Orientation::leftMirrored);
}

ImageDimensions uprightDimensions(ImageDimensions stored, Orientation orientation)
{
    return orientationSwapsSides(orientation) ? ImageDimensions{stored.height, stored.width} : stored;
}

namespace {
// The pixel size is a constant here so each pixel's copy compiles to a few moves rather than a call.
template <std::ptrdiff_t channels>
void copyBand(uint8_t* destination, std::ptrdiff_t columnStep, std::ptrdiff_t rowStep, const uint8_t* source,
              std::size_t stride, int32_t width, int32_t rowCount)
{
    for (int32_t x = 0; x < width; ++x, destination += columnStep, source += channels) {
        uint8_t* to = destination;
        const uint8_t* from = source;
        for (int32_t index = 0; index < rowCount; ++index, to += rowStep, from += stride)
            std::memcpy(to, from, channels);
    }
}
} // namespace

OrientedRowWriter::OrientedRowWriter(Bitmap& target, int32_t storedWidth, int32_t storedHeight, PixelLayout layout,
                                     Orientation orientation)
    : m_target(target)
    , m_storedWidth(storedWidth)
    , m_storedHeight(storedHeight)
    , m_orientation(orientation)
{
    const bool swap = orientationSwapsSides(orientation);
    m_target.width = swap ? storedHeight : storedWidth;
    m_target.height = swap ? storedWidth : storedHeight;
    m_target.layout = layout;
    m_target.pixels.clear(); // keeping memory set aside for the picture
    if (growsWithRows())
        m_target.pixels.reserve(fullSize()); // address space only: pages are taken as rows are written
    else
        m_target.pixels.assign(fullSize(), 0);
}

bool OrientedRowWriter::growsWithRows() const
{
    return m_orientation == Orientation::up || m_orientation == Orientation::upMirrored;
}

std::size_t OrientedRowWriter::fullSize() const
{
    return m_target.rowBytes() * static_cast<std::size_t>(m_target.height);
}

void OrientedRowWriter::finish()
{
    m_target.pixels.resize(fullSize(), 0);
}

void OrientedRowWriter::writeRows(int32_t firstStoredRow, int32_t rowCount, const uint8_t* pixels,
                                  std::size_t stride)
{
    // Stored pixel (x, y) lands at `origin + x * columnStep + y * rowStep` bytes into the upright bitmap.
    const auto channels = static_cast<std::ptrdiff_t>(m_target.channels());
    const auto uprightRowBytes = static_cast<std::ptrdiff_t>(m_target.rowBytes());
    const std::ptrdiff_t lastColumn = m_storedWidth - 1;
    const std::ptrdiff_t lastRow = m_storedHeight - 1;
    std::ptrdiff_t origin = 0, columnStep = channels, rowStep = uprightRowBytes;
    switch (m_orientation) {
    case Orientation::up:
        break;
    case Orientation::upMirrored:
        origin = lastColumn * channels;
        columnStep = -channels;
        break;
    case Orientation::down:
        origin = lastRow * uprightRowBytes + lastColumn * channels;
        columnStep = -channels;
        rowStep = -uprightRowBytes;
        break;
    case Orientation::downMirrored:
        origin = lastRow * uprightRowBytes;
        rowStep = -uprightRowBytes;
        break;
    case Orientation::leftMirrored: // stored row y becomes column y, read downwards
        columnStep = uprightRowBytes;
        rowStep = channels;
        break;
    case Orientation::right: // the stored top row becomes the right-hand column
        origin = lastRow * channels;
        columnStep = uprightRowBytes;
        rowStep = -channels;
        break;
    case Orientation::rightMirrored:
        origin = lastColumn * uprightRowBytes + lastRow * channels;
        columnStep = -uprightRowBytes;
        rowStep = -channels;
        break;
    case Orientation::left: // the stored top row becomes the left-hand column, read upwards
        origin = lastColumn * uprightRowBytes;
        columnStep = -uprightRowBytes;
        rowStep = channels;
        break;
    }
    if (growsWithRows()) {
        const std::size_t end = static_cast<std::size_t>(firstStoredRow + rowCount) * m_target.rowBytes();
        if (m_target.pixels.size() < end)
            m_target.pixels.resize(end, 0);
    }
    uint8_t* base = m_target.pixels.data() + origin;
    const auto rowBytes = static_cast<std::size_t>(m_storedWidth) * static_cast<std::size_t>(channels);
    if (columnStep == channels) { // rows stay rows: copy them whole
        for (int32_t index = 0; index < rowCount; ++index)
            std::memcpy(base + (firstStoredRow + index) * rowStep, pixels + index * stride, rowBytes);
        return;
    }
    uint8_t* start = base + firstStoredRow * rowStep;
    auto copy = channels == 3 ? copyBand<3> : copyBand<4>;
    if (columnStep == -channels) { // rows stay rows, mirrored: copy each row backwards
        for (int32_t index = 0; index < rowCount; ++index)
            copy(start + index * rowStep, columnStep, 0, pixels + index * stride, 0, m_storedWidth, 1);
        return;
    }
    // Column by column across the band, so each upright row receives `rowCount` neighbouring pixels at once.
    copy(start, columnStep, rowStep, pixels, stride, m_storedWidth, rowCount);
}

Bitmap orientBitmap(Bitmap image, Orientation orientation)
{
    if (orientation == Orientation::up)
        return image;
    Bitmap upright;
    upright.iccProfile = std::move(image.iccProfile);
    // Turning keeps the kind of pixels; the 16-bit samples are not turned along and so are dropped.
    upright.form.grey = image.form.grey;
    upright.form.palette = image.form.palette;
    OrientedRowWriter writer(upright, image.width, image.height, image.layout, orientation);
    constexpr int32_t bandRows = 16; // small bands turn fastest: see writeRows
    for (int32_t row = 0; row < image.height; row += bandRows)
        writer.writeRows(row, std::min(bandRows, image.height - row), image.pixels.data() + row * image.rowBytes(),
                         image.rowBytes());
    writer.finish();
    return upright;
}
