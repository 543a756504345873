#include "Platform/Image/Orientation.h"

#include <cstring>

Orientation orientationFromTag(uint32_t value)
{
    return value >= 1 && value <= 8 ? static_cast<Orientation>(value) : Orientation::up;
}

bool orientationSwapsSides(Orientation orientation)
{
    return static_cast<int>(orientation) >= static_cast<int>(Orientation::leftMirrored);
}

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
    m_target.pixels.assign(m_target.rowBytes() * static_cast<std::size_t>(m_target.height), 0);
}

void OrientedRowWriter::writeRow(int32_t storedRow, const uint8_t* pixels)
{
    // Stored pixel (x, storedRow) lands at `first + x * step` bytes into the upright bitmap.
    const auto channels = static_cast<std::ptrdiff_t>(m_target.channels());
    const auto uprightRowBytes = static_cast<std::ptrdiff_t>(m_target.rowBytes());
    const std::ptrdiff_t y = storedRow;
    const std::ptrdiff_t lastColumn = m_storedWidth - 1;
    const std::ptrdiff_t flippedRow = m_storedHeight - 1 - y;
    std::ptrdiff_t first = 0;
    std::ptrdiff_t step = channels;
    switch (m_orientation) {
    case Orientation::up:
        std::memcpy(m_target.pixels.data() + y * uprightRowBytes, pixels, static_cast<std::size_t>(uprightRowBytes));
        return;
    case Orientation::upMirrored:
        first = y * uprightRowBytes + lastColumn * channels;
        step = -channels;
        break;
    case Orientation::down:
        first = flippedRow * uprightRowBytes + lastColumn * channels;
        step = -channels;
        break;
    case Orientation::downMirrored:
        std::memcpy(m_target.pixels.data() + flippedRow * uprightRowBytes, pixels,
                    static_cast<std::size_t>(uprightRowBytes));
        return;
    case Orientation::leftMirrored: // the stored row becomes column y, read downwards
        first = y * channels;
        step = uprightRowBytes;
        break;
    case Orientation::right: // the stored top row becomes the right-hand column
        first = flippedRow * channels;
        step = uprightRowBytes;
        break;
    case Orientation::rightMirrored:
        first = lastColumn * uprightRowBytes + flippedRow * channels;
        step = -uprightRowBytes;
        break;
    case Orientation::left: // the stored top row becomes the left-hand column, read upwards
        first = lastColumn * uprightRowBytes + y * channels;
        step = -uprightRowBytes;
        break;
    }
    uint8_t* destination = m_target.pixels.data() + first;
    for (std::ptrdiff_t x = 0; x <= lastColumn; ++x, destination += step, pixels += channels)
        std::memcpy(destination, pixels, static_cast<std::size_t>(channels));
}

Bitmap orientBitmap(Bitmap image, Orientation orientation)
{
    if (orientation == Orientation::up)
        return image;
    Bitmap upright;
    upright.iccProfile = std::move(image.iccProfile);
    OrientedRowWriter writer(upright, image.width, image.height, image.layout, orientation);
    const std::size_t rowBytes = image.rowBytes();
    for (int32_t row = 0; row < image.height; ++row)
        writer.writeRow(row, image.pixels.data() + row * rowBytes);
    return upright;
}
