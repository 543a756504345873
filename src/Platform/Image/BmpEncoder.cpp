#include "Platform/Image/EncoderBackends.h"

#include "Platform/Image/BmpHeader.h"

#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr std::size_t infoHeaderSize = 40;
// The version 5 header adds channel masks and colour-space fields to the 40-byte one; it is needed for an
// alpha channel (32-bit pixels described by bitfields) and for an embedded ICC profile.
constexpr std::size_t version5HeaderSize = 124;

constexpr uint32_t colourSpaceSrgb = 0x73524742;     // 'sRGB'
constexpr uint32_t colourSpaceEmbedded = 0x4D424544; // 'MBED': the profile follows the pixels
constexpr uint32_t intentPerceptual = 4;
constexpr int32_t pixelsPerMetreAt72Dpi = 2835;

class LittleEndianWriter {
public:
    explicit LittleEndianWriter(uint8_t* out) : m_out(out) {}

    void bytes(const char* text, std::size_t count)
    {
        std::memcpy(m_out, text, count);
        m_out += count;
    }
    void u16(uint16_t value)
    {
        for (int shift = 0; shift < 16; shift += 8) {
            *m_out++ = static_cast<uint8_t>(value >> shift);
        }
    }
    void u32(uint32_t value)
    {
        for (int shift = 0; shift < 32; shift += 8) {
            *m_out++ = static_cast<uint8_t>(value >> shift);
        }
    }
    void i32(int32_t value) { u32(static_cast<uint32_t>(value)); }
    void zeros(std::size_t count)
    {
        std::memset(m_out, 0, count);
        m_out += count;
    }

private:
    uint8_t* m_out;
};

// Rows are stored bottom row first, blue before green before red, each padded to a multiple of four bytes.
void writePixels(const Bitmap& image, uint8_t* out, std::size_t stride)
{
    const std::size_t channels = image.channels();
    const auto width = static_cast<std::size_t>(image.width);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* source = image.pixels.data() + static_cast<std::size_t>(y) * image.rowBytes();
        uint8_t* row = out + static_cast<std::size_t>(image.height - 1 - y) * stride;
        for (std::size_t x = 0; x < width; ++x, source += channels, row += channels) {
            row[0] = source[2];
            row[1] = source[1];
            row[2] = source[0];
            if (channels == 4) {
                row[3] = source[3];
            }
        }
        // The padding bytes are already zero: the file buffer is zero-filled when it is made.
    }
}

} // namespace

EncodedImage encodeBmp(const Bitmap& image)
{
    const std::span<const uint8_t> iccProfile = rgbIccProfile(image);
    const bool version5 = image.hasAlpha() || !iccProfile.empty();
    const std::size_t headerSize = version5 ? version5HeaderSize : infoHeaderSize;
    const uint16_t bitsPerPixel = image.hasAlpha() ? 32 : 24;

    // The file records its sizes and offsets in 32 bits; a larger image cannot be written as BMP.
    const uint64_t stride = (static_cast<uint64_t>(image.width) * bitsPerPixel + 31) / 32 * 4;
    const uint64_t pixelBytes = stride * static_cast<uint64_t>(image.height);
    const uint64_t pixelOffset = bmp::fileHeaderSize + headerSize;
    const uint64_t fileSize = pixelOffset + pixelBytes + iccProfile.size();
    if (fileSize > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
    }

    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(fileSize));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    LittleEndianWriter writer(bytes.data());
    writer.bytes("BM", 2);
    writer.u32(static_cast<uint32_t>(fileSize));
    writer.u32(0); // two reserved 16-bit fields
    writer.u32(static_cast<uint32_t>(pixelOffset));

    writer.u32(static_cast<uint32_t>(headerSize));
    writer.i32(image.width);
    writer.i32(image.height); // positive: rows run bottom-up
    writer.u16(1);            // colour planes
    writer.u16(bitsPerPixel);
    writer.u32(image.hasAlpha() ? bmp::compressionBitfields : bmp::compressionNone);
    writer.u32(static_cast<uint32_t>(pixelBytes));
    writer.i32(pixelsPerMetreAt72Dpi);
    writer.i32(pixelsPerMetreAt72Dpi);
    writer.u32(0); // palette colours used
    writer.u32(0); // palette colours important
    if (version5) {
        if (image.hasAlpha()) {
            writer.u32(0x00FF0000); // red
            writer.u32(0x0000FF00); // green
            writer.u32(0x000000FF); // blue
            writer.u32(0xFF000000); // alpha
        } else {
            writer.zeros(16);
        }
        writer.u32(iccProfile.empty() ? colourSpaceSrgb : colourSpaceEmbedded);
        writer.zeros(36 + 12); // colour endpoints and gamma, unused by both colour-space kinds
        writer.u32(intentPerceptual);
        // The profile's offset counts from the start of this header, not of the file.
        writer.u32(iccProfile.empty() ? 0 : static_cast<uint32_t>(headerSize + pixelBytes));
        writer.u32(static_cast<uint32_t>(iccProfile.size()));
        writer.u32(0); // reserved
    }
    writePixels(image, bytes.data() + pixelOffset, static_cast<std::size_t>(stride));
    if (!iccProfile.empty()) {
        std::memcpy(bytes.data() + pixelOffset + pixelBytes, iccProfile.data(), iccProfile.size());
    }
    return bytes;
}
