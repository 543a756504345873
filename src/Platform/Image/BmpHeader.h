#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Values of the file format that the reader and the writer share.
namespace bmp {
inline constexpr std::size_t fileHeaderSize = 14;
enum Compression : uint32_t {
    compressionNone = 0,
    compressionRle8 = 1,
    compressionRle4 = 2,
    compressionBitfields = 3,
    compressionAlphaBitfields = 6,
};
} // namespace bmp

// What a BMP file's headers say about its pixels, checked for consistency with the file's length.
struct BmpHeader {
    enum class Encoding { uncompressed, rle8, rle4 };

    // A channel stored in a bit field of each pixel; an empty mask means the channel is absent.
    struct Channel {
        uint32_t mask = 0;
        int shift = 0;
        int bits = 0;
    };

    int32_t width = 0;
    int32_t height = 0;          // always positive; `topDown` says which row comes first
    bool topDown = false;
    int bitsPerPixel = 0;
    Encoding encoding = Encoding::uncompressed;
    std::array<Channel, 4> channels; // red, green, blue, alpha; used for 16- and 32-bit pixels
    std::vector<std::array<uint8_t, 3>> palette; // RGB entries, padded to cover every index the depth allows
    std::size_t pixelOffset = 0;
    std::size_t rowStride = 0;   // bytes per stored row of uncompressed data
    std::vector<uint8_t> iccProfile;

    bool hasAlpha() const { return channels[3].mask != 0; }
};

// Parses the headers; nothing with the reason in `whyNot` when they are malformed, unsupported or refused.
std::optional<BmpHeader> parseBmpHeader(std::span<const uint8_t> file, std::string* whyNot);
