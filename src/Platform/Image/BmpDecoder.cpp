#include "Platform/Image/BmpHeader.h"
#include "Platform/Image/ColorConversion.h"
#include "Platform/Image/DecodeLimits.h"
#include "Platform/Image/ImageDecoders.h"
#include "Platform/Image/Orientation.h"

#include <algorithm>
#include <vector>

namespace {
uint8_t scaleToByte(uint32_t pixel, const BmpHeader::Channel& channel)
{
    if (channel.bits == 0)
        return 0;
    const uint64_t maximum = (uint64_t(1) << channel.bits) - 1;
    const uint64_t value = (pixel & channel.mask) >> channel.shift;
    return static_cast<uint8_t>((value * 255 + maximum / 2) / maximum);
}

// Expands one stored row of uncompressed pixels into RGB or RGBA.
void expandRow(const BmpHeader& header, const uint8_t* stored, uint8_t* out)
{
    const int bits = header.bitsPerPixel;
    const std::size_t channels = header.hasAlpha() ? 4 : 3;
    for (int32_t x = 0; x < header.width; ++x, out += channels) {
        if (bits <= 8) {
            const std::size_t bitPosition = std::size_t(x) * bits;
            const unsigned shift = 8 - bits - bitPosition % 8;
            const unsigned index = (stored[bitPosition / 8] >> shift) & ((1u << bits) - 1);
            std::copy_n(header.palette[index].data(), 3, out);
        } else if (bits == 24) {
            const uint8_t* pixel = stored + std::size_t(x) * 3;
            out[0] = pixel[2];
            out[1] = pixel[1];
            out[2] = pixel[0];
        } else {
            const uint8_t* at = stored + std::size_t(x) * (bits / 8);
            uint32_t pixel = uint32_t(at[0]) | uint32_t(at[1]) << 8;
            if (bits == 32)
                pixel |= uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
            for (std::size_t channel = 0; channel < channels; ++channel)
                out[channel] = scaleToByte(pixel, header.channels[channel]);
        }
    }
}

// Run-length data: runs of one index, literal stretches, and escapes for end of line, end of picture and jumps.
// Rows are finished in stored order; pixels a jump skips keep palette entry 0.
class RunLengthDecoder {
public:
    RunLengthDecoder(const BmpHeader& header, OrientedRowWriter& writer)
        : m_header(header)
        , m_writer(writer)
        , m_indices(static_cast<std::size_t>(header.width), 0)
        , m_row(static_cast<std::size_t>(header.width) * 3)
    {
    }

    bool decode(std::span<const uint8_t> data)
    {
        const bool fourBit = m_header.encoding == BmpHeader::Encoding::rle4;
        std::size_t at = 0;
        while (m_y < m_header.height) {
            if (data.size() - at < 2)
                return false; // the data ends before the picture does
            const unsigned count = data[at], value = data[at + 1];
            at += 2;
            if (count > 0) {
                for (unsigned index = 0; index < count && m_x < m_header.width; ++index)
                    put(fourBit ? (index % 2 == 0 ? value >> 4 : value & 0x0F) : value);
            } else if (value == 0) {
                finishRow();
            } else if (value == 1) {
                while (m_y < m_header.height)
                    finishRow();
            } else if (value == 2) {
                if (data.size() - at < 2)
                    return false;
                const unsigned right = data[at], down = data[at + 1];
                at += 2;
                const int32_t column = std::min(m_x + static_cast<int32_t>(right), m_header.width);
                for (unsigned row = 0; row < down && m_y < m_header.height; ++row)
                    finishRow();
                m_x = column;
            } else {
                const std::size_t bytes = fourBit ? (value + 1) / 2 : value;
                const std::size_t padded = (bytes + 1) / 2 * 2; // literal stretches end on a 16-bit boundary
                if (data.size() - at < padded)
                    return false;
                for (unsigned index = 0; index < value; ++index) {
                    const uint8_t byte = data[at + (fourBit ? index / 2 : index)];
                    put(fourBit ? (index % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte);
                }
                at += padded;
            }
        }
        return true;
    }

private:
    // Pixels past the right edge are dropped. The column stops counting there: runs without an end of line
    // would otherwise carry it past the largest int.
    void put(unsigned index)
    {
        if (m_x < m_header.width)
            m_indices[static_cast<std::size_t>(m_x++)] = static_cast<uint8_t>(index);
    }

    void finishRow()
    {
        for (std::size_t x = 0; x < m_indices.size(); ++x)
            std::copy_n(m_header.palette[m_indices[x]].data(), 3, m_row.data() + x * 3);
        m_writer.writeRow(m_y, m_row.data());
        std::fill(m_indices.begin(), m_indices.end(), 0);
        m_x = 0;
        ++m_y;
    }

    const BmpHeader& m_header;
    OrientedRowWriter& m_writer;
    std::vector<uint8_t> m_indices;
    std::vector<uint8_t> m_row;
    int32_t m_x = 0;
    int32_t m_y = 0;
};

// Many writers fill the alpha byte of 32-bit pixels with zeros while declaring an alpha mask; a picture that
// would be wholly invisible is taken to be opaque instead.
void makeOpaqueIfInvisible(Bitmap& bitmap)
{
    for (std::size_t at = 3; at < bitmap.pixels.size(); at += 4)
        if (bitmap.pixels[at] != 0)
            return;
    for (std::size_t at = 3; at < bitmap.pixels.size(); at += 4)
        bitmap.pixels[at] = 255;
}
} // namespace

std::optional<Bitmap> decodeBmp(std::span<const uint8_t> file, std::string* whyNot)
{
    const auto header = parseBmpHeader(file, whyNot);
    if (!header)
        return std::nullopt;
    Bitmap bitmap;
    bitmap.iccProfile = rgbIccProfileOnly(header->iccProfile);
    // Rows are stored bottom-up unless the height is negative: bottom-up is a vertical flip of stored order.
    const Orientation orientation = header->topDown ? Orientation::up : Orientation::downMirrored;
    const PixelLayout layout = header->hasAlpha() ? PixelLayout::rgba8 : PixelLayout::rgb8;
    OrientedRowWriter writer(bitmap, header->width, header->height, layout, orientation);
    const auto pixelData = file.subspan(header->pixelOffset);

    if (header->encoding != BmpHeader::Encoding::uncompressed) {
        RunLengthDecoder decoder(*header, writer);
        if (!decoder.decode(pixelData))
            return decodeFailure(whyNot, "the BMP file ends before its pixel data does");
        writer.finish();
        return bitmap;
    }
    std::vector<uint8_t> row(bitmap.rowBytes());
    for (int32_t y = 0; y < header->height; ++y) {
        expandRow(*header, pixelData.data() + static_cast<std::size_t>(y) * header->rowStride, row.data());
        writer.writeRow(y, row.data());
    }
    writer.finish();
    if (bitmap.hasAlpha())
        makeOpaqueIfInvisible(bitmap);
    return bitmap;
}

std::optional<ImageDimensions> bmpDimensions(std::span<const uint8_t> file)
{
    const auto header = parseBmpHeader(file, nullptr);
    if (!header)
        return std::nullopt;
    return ImageDimensions{header->width, header->height};
}
