/*
 * Turns the header bytes of a BMP file into a BmpHeader whose fields the pixel decoder can use as
 * indices and offsets. The stages run in a fixed order because each relies on the ones before: the
 * header length is proved first, then dimensions, compression and depth are checked, and only then
 * are masks, palette and row size computed from them. The read helpers do no bounds checks, so
 * each read depends on an earlier length test. Failures leave through decodeFailure, except that
 * an ICC profile lying outside the file is merely dropped.
 */
#include "Platform/Image/BmpHeader.h"

#include "Platform/Image/DecodeLimits.h"

#include <algorithm>
#include <bit>

namespace {
constexpr uint32_t coreHeaderSize = 12;
constexpr uint32_t os2HeaderSize = 64;

// Little-endian; the caller must have proved that at + 1 lies inside the file.
uint32_t read16(std::span<const uint8_t> file, std::size_t at)
{
    return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8;
}

uint32_t read32(std::span<const uint8_t> file, std::size_t at)
{
    return read16(file, at) | read16(file, at + 2) << 16;
}

// A mask's shift and width; nothing when its bits are not contiguous or exceed the pixel.
std::optional<BmpHeader::Channel> channelFromMask(uint32_t mask, int bitsPerPixel)
{
    // For 0x7C00 the shift is 10 and the width 5, and 0x7C00 >> 10 is 0x1F, which equals (1 << 5)
    // - 1, so the mask is accepted. 0x0500 gives shift 8 and width 2, but 5 is not 3, so it is
    // refused. The arithmetic is 64-bit because a full 32-bit mask needs 1 << 32.
    BmpHeader::Channel channel;
    channel.mask = mask;
    if (mask == 0)
        return channel;
    channel.shift = std::countr_zero(mask);
    channel.bits = std::popcount(mask);
    const uint64_t shifted = uint64_t(mask) >> channel.shift;
    if (shifted != (uint64_t(1) << channel.bits) - 1 || channel.shift + channel.bits > bitsPerPixel)
        return std::nullopt;
    return channel;
}
} // namespace

std::optional<BmpHeader> parseBmpHeader(std::span<const uint8_t> file, std::string* whyNot)
{
    // These 26 bytes cover the file header and the smallest info header, so the header size and
    // the pixel offset can be read.
    if (file.size() < bmp::fileHeaderSize + coreHeaderSize)
        return decodeFailure(whyNot, "the BMP file is too short for its headers");
    const uint32_t infoSize = read32(file, bmp::fileHeaderSize);
    // Once this passes, every field within infoSize bytes of the info header can be read without
    // another check.
    if (infoSize < coreHeaderSize || file.size() - bmp::fileHeaderSize < infoSize)
        return decodeFailure(whyNot, "the BMP file is too short for its headers");

    BmpHeader header;
    const std::size_t info = bmp::fileHeaderSize;
    int64_t height = 0;
    uint32_t compression = bmp::compressionNone;
    uint32_t paletteCount = 0;
    std::size_t paletteEntrySize = 4;
    std::size_t masksAt = 0; // where the colour masks are stored, if anywhere
    int maskCount = 0;
    // The 12-byte header has unsigned 16-bit dimensions, so its rows are always bottom-up. It has
    // no palette count, which stays 0 and so means a full palette.
    if (infoSize == coreHeaderSize) {
        header.width = static_cast<int32_t>(read16(file, info + 4));
        height = read16(file, info + 6);
        header.bitsPerPixel = static_cast<int>(read16(file, info + 10));
        paletteEntrySize = 3;
    } else {
        if (infoSize < 40)
            return decodeFailure(whyNot, "the BMP header has an unknown size");
        header.width = static_cast<int32_t>(read32(file, info + 4));
        // The cast to int32_t keeps the sign that marks top-down rows; the 64-bit variable lets
        // even the lowest 32-bit value be negated below.
        height = static_cast<int32_t>(read32(file, info + 8));
        header.bitsPerPixel = static_cast<int>(read16(file, info + 14));
        compression = read32(file, info + 16);
        paletteCount = read32(file, info + 32);
        // The 64-byte OS/2 header gives compression values above 2 other meanings than the Windows
        // headers do.
        if (infoSize == os2HeaderSize && compression > bmp::compressionRle4)
            return decodeFailure(whyNot, "this OS/2 BMP compression is not supported");
        // Headers of 52 bytes or more hold the masks themselves, from 56 bytes with alpha.
        if (infoSize >= 52) {
            masksAt = info + 40;
            maskCount = infoSize >= 56 ? 4 : 3;
        } else if (compression == bmp::compressionBitfields || compression == bmp::compressionAlphaBitfields) {
            masksAt = info + infoSize; // the masks follow the short header
            maskCount = compression == bmp::compressionAlphaBitfields ? 4 : 3;
        }
        if (infoSize >= 124 && read32(file, info + 56) == 0x4D424544) { // 'MBED': an embedded ICC profile
            // The profile offset counts from the info header, not from the start of the file.
            const std::size_t profileAt = info + read32(file, info + 112);
            const std::size_t profileSize = read32(file, info + 116);
            if (profileAt < file.size() && file.size() - profileAt >= profileSize)
                header.iccProfile.assign(file.begin() + profileAt, file.begin() + profileAt + profileSize);
        }
    }
    header.topDown = height < 0;
    height = height < 0 ? -height : height;
    // Must come before the narrowing below and the stride arithmetic. It also refuses a negative
    // width.
    if (!decodedDimensionsAllowed(header.width, height, whyNot))
        return std::nullopt;
    header.height = static_cast<int32_t>(height);

    const int bits = header.bitsPerPixel;
    switch (compression) {
    case bmp::compressionNone:
    case bmp::compressionBitfields:
    case bmp::compressionAlphaBitfields:
        // Refusing other depths, 0 included, keeps the palette shift small and the row stride
        // nonzero.
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return decodeFailure(whyNot, "the BMP file has an unsupported depth of " + std::to_string(bits) + " bits");
        if (compression != bmp::compressionNone && bits != 16 && bits != 32)
            return decodeFailure(whyNot, "BMP bit fields need 16- or 32-bit pixels");
        break;
    case bmp::compressionRle8:
    case bmp::compressionRle4:
        header.encoding = compression == bmp::compressionRle8 ? BmpHeader::Encoding::rle8 : BmpHeader::Encoding::rle4;
        if (bits != (compression == bmp::compressionRle8 ? 8 : 4))
            return decodeFailure(whyNot, "the BMP run-length encoding does not match its depth");
        break;
    default:
        return decodeFailure(whyNot, "the BMP compression " + std::to_string(compression) + " is not supported");
    }

    // Colour channels: the stored masks for bit fields (and alpha from a long header), else the defaults.
    std::array<uint32_t, 4> masks = {0, 0, 0, 0};
    if (bits == 16)
        masks = {0x7C00, 0x03E0, 0x001F, 0};
    else if (bits == 32)
        masks = {0xFF0000, 0xFF00, 0xFF, 0};
    if (masksAt != 0 && (bits == 16 || bits == 32)) {
        // Masks inside a long header are already covered by the length check; those after a short
        // header may run past the end.
        if (file.size() < masksAt + 4 * std::size_t(maskCount))
            return decodeFailure(whyNot, "the BMP file is too short for its colour masks");
        const bool bitfields =
            compression == bmp::compressionBitfields || compression == bmp::compressionAlphaBitfields;
        for (int index = 0; index < maskCount; ++index)
            if (bitfields || index == 3) // alpha also applies to plain 32-bit pixels with a long header
                masks[index] = read32(file, masksAt + 4 * std::size_t(index));
        // The loop reads the alpha mask even without bit fields; plain 16-bit pixels stay opaque.
        if (bits == 16 && !bitfields)
            masks[3] = 0;
    }
    for (int index = 0; index < 4; ++index) {
        const auto channel = channelFromMask(masks[index], bits);
        if (!channel)
            return decodeFailure(whyNot, "the BMP colour masks are malformed");
        header.channels[index] = *channel;
    }

    if (bits <= 8) {
        const std::size_t paletteAt =
            info + infoSize + (masksAt == info + infoSize ? 4 * std::size_t(maskCount) : 0);
        const std::size_t capacity = std::size_t(1) << bits;
        // A count of 0 means a full palette, and a larger count than the depth can index is cut
        // down. The bytes left in the file limit it further: 8-bit pixels with count 0 and 300
        // bytes left give 75 four-byte entries.
        std::size_t count = paletteCount == 0 || paletteCount > capacity ? capacity : paletteCount;
        if (paletteAt > file.size())
            return decodeFailure(whyNot, "the BMP file is too short for its palette");
        count = std::min(count, (file.size() - paletteAt) / paletteEntrySize);
        if (count == 0)
            return decodeFailure(whyNot, "the BMP file has no palette");
        header.palette.assign(capacity, {0, 0, 0}); // indices past the stored entries read as black
        for (std::size_t entry = 0; entry < count; ++entry) {
            const std::size_t at = paletteAt + entry * paletteEntrySize;
            // Entries are stored blue, green, red; a fourth byte, if present, is skipped.
            header.palette[entry] = {file[at + 2], file[at + 1], file[at]};
        }
    }

    header.pixelOffset = read32(file, 10);
    // Rows are padded to 32 bits: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 is 4, so the
    // stride is 16 bytes.
    header.rowStride = (static_cast<std::size_t>(header.width) * static_cast<std::size_t>(bits) + 31) / 32 * 4;
    if (header.pixelOffset < bmp::fileHeaderSize + infoSize || header.pixelOffset >= file.size())
        return decodeFailure(whyNot, "the BMP file's pixel data lies outside the file");
    // Dividing counts the whole rows present, padding included: 40 bytes at stride 16 hold 2 rows,
    // so a height of 3 is refused. Run-length data has no fixed row size, so its decoder must
    // detect a short file itself.
    if (header.encoding == BmpHeader::Encoding::uncompressed &&
        (file.size() - header.pixelOffset) / header.rowStride < static_cast<std::size_t>(header.height))
        return decodeFailure(whyNot, "the BMP file ends before its pixel data does");
    return header;
}
