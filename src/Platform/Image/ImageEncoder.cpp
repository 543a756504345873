/*
 * Turns a bitmap into the bytes of one of five file types by handing it to the encoder for that
 * type, with or without a size limit. A malformed bitmap is turned away before an encoder sees it,
 * and the optional quality becomes a whole percentage that JPEG and HEIC alone receive. With a
 * limit, PNG, TIFF and HEIC go to encoders that know the limit while they work, whereas JPEG and
 * BMP are encoded whole and judged afterwards. Two helpers stand beside this: one picks out an
 * embedded RGB colour profile, the other tells which qualities end in the same encoder setting.
 */
#include "Platform/Image/ImageEncoder.h"

#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/LossyQuality.h"
#include "Platform/Image/WellFormedBitmap.h"

// The result is a view into the bitmap's own profile, not a copy, so it must not outlive the
// bitmap or a change to its profile. It is empty unless the header describes RGB data.
std::span<const uint8_t> rgbIccProfile(const Bitmap& image)
{
    // An ICC profile starts with a 128-byte header: its own size as a big-endian 32-bit number at offset 0,
    // the signature "acsp" at 36, and the colour space of the data it describes at 16.
    const std::vector<uint8_t>& profile = image.iccProfile;
    constexpr std::size_t headerSize = 128;
    if (profile.size() < headerSize) {
        return {};
    }
    const uint32_t declaredSize = (uint32_t{profile[0]} << 24) | (uint32_t{profile[1]} << 16)
                                  | (uint32_t{profile[2]} << 8) | uint32_t{profile[3]};
    const auto tagAt = [&](std::size_t offset, const char (&tag)[5]) {
        return profile[offset] == tag[0] && profile[offset + 1] == tag[1] && profile[offset + 2] == tag[2]
               && profile[offset + 3] == tag[3];
    };
    // The upper bound keeps the final `first()` inside the vector: 3,000 stored bytes declaring
    // 2,990 give a view of 2,990, while a declared 3,001 is refused.
    if (declaredSize < headerSize || declaredSize > profile.size() || !tagAt(36, "acsp") || !tagAt(16, "RGB ")) {
        return {};
    }
    // Some writers pad a profile; the padding is not part of it.
    return std::span<const uint8_t>(profile).first(declaredSize);
}

std::optional<std::vector<uint8_t>> encodeImage(const Bitmap& image, UniformType type,
                                                std::optional<float> lossyQuality)
{
    if (!isWellFormedBitmap(image)) {
        return std::nullopt;
    }
    switch (type) {
    case UniformType::jpeg:
        return encodeJpeg(image, lossyQualityPercent(lossyQuality));
    case UniformType::heic:
        return encodeHeic(image, lossyQualityPercent(lossyQuality));
    case UniformType::png:
        return encodePng(image);
    case UniformType::tiff:
        return encodeTiff(image);
    case UniformType::bmp:
        return encodeBmp(image);
    }
    return std::nullopt;
}

std::optional<LimitedEncoding> encodeImageWithin(const Bitmap& image, UniformType type,
                                                 std::optional<float> lossyQuality, std::size_t sizeLimit)
{
    if (type == UniformType::png || type == UniformType::tiff || type == UniformType::heic) {
        // This branch bypasses encodeImage and with it that function's check, so the check is made
        // here too.
        if (!isWellFormedBitmap(image)) {
            return std::nullopt;
        }
        if (type == UniformType::heic) {
            return encodeHeicWithin(image, lossyQualityPercent(lossyQuality), sizeLimit, 0);
        }
        return type == UniformType::png ? encodePngWithin(image, sizeLimit) : encodeTiffWithin(image, sizeLimit);
    }
    std::optional<std::vector<uint8_t>> bytes = encodeImage(image, type, lossyQuality);
    if (!bytes) {
        return std::nullopt;
    }
    return LimitedEncoding::judged(std::move(*bytes), sizeLimit);
}

std::optional<int> lossyEncoderSetting(UniformType type, float lossyQuality)
{
    switch (type) {
    case UniformType::jpeg:
        return lossyQualityPercent(lossyQuality);
    case UniformType::heic:
        // Integer division pairs the percentages: 80 gives 20 / 2 = 10 and 79 gives 21 / 2 = 10,
        // while 78 gives 11. A higher quality gives a lower setting.
        return (100 - lossyQualityPercent(lossyQuality)) / 2;
    case UniformType::png:
    case UniformType::tiff:
    case UniformType::bmp:
        return std::nullopt;
    }
    return std::nullopt;
}
