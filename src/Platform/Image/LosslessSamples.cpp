/*
 * Turns a bitmap into the samples a lossless encoder stores, either as packed grey or colour
 * samples or as a palette with one index per pixel. The two public functions are independent and
 * keep no shared state, but both ask the same helper whether the 16-bit samples still match the
 * pixels. That answer sets the sample depth in the first and rules out a palette in the second.
 */
#include "Platform/Image/LosslessSamples.h"

#include "Platform/Image/EncoderBackends.h"

#include <new>
#include <unordered_map>

namespace {

// Alpha takes no part in the comparison, and an empty span counts as grey.
template <typename Sample>
bool allGrey(std::span<const Sample> samples, std::size_t channels)
{
    for (std::size_t at = 0; at + 2 < samples.size(); at += channels)
        if (samples[at] != samples[at + 1] || samples[at] != samples[at + 2])
            return false;
    return true;
}

// One 16-bit sample per 8-bit one is required, so the same index reaches either array.
bool deepSamplesValid(const Bitmap& image)
{
    return !image.form.deepSamples.empty() && image.form.deepSamples.size() == image.pixels.size();
}

} // namespace

std::optional<LosslessSamples> losslessSamplesOf(const Bitmap& image, ByteOrder deepOrder)
{
    LosslessSamples result;
    result.alpha = image.hasAlpha();
    const bool deep = deepSamplesValid(image);
    result.bitsPerSample = deep ? 16 : 8;
    const std::span<const uint16_t> deepSamples(image.form.deepSamples);
    result.grey = image.form.grey && rgbIccProfile(image).empty() &&
                  (deep ? allGrey(deepSamples, image.channels())
                        : allGrey(std::span<const uint8_t>(image.pixels), image.channels()));
    // 8-bit colour leaves `converted` empty, which makes `data()` hand out the bitmap's own
    // pixels.
    if (!result.grey && !deep)
        return result;
    try {
        const std::size_t pixelCount = std::size_t(image.width) * image.height;
        // `channels()` reads `grey` and `alpha`, so both must be set by now. A 100 by 50 grey
        // image with alpha at 16 bits reserves 5000 * 2 * 2 = 20000 bytes.
        result.converted.reserve(pixelCount * result.channels() * (deep ? 2 : 1));
        const bool bigEndian = deepOrder == ByteOrder::bigEndian;
        auto put = [&](std::size_t sampleIndex) {
            if (!deep) {
                result.converted.push_back(image.pixels[sampleIndex]);
                return;
            }
            const uint16_t value = deepSamples[sampleIndex];
            const uint8_t high = static_cast<uint8_t>(value >> 8), low = static_cast<uint8_t>(value);
            // 0x1234 is stored as 12 34 here; the other branch copies the value as it lies in
            // memory.
            if (bigEndian)
                result.converted.insert(result.converted.end(), {high, low});
            else
                result.converted.insert(result.converted.end(), reinterpret_cast<const uint8_t*>(&value),
                                        reinterpret_cast<const uint8_t*>(&value) + 2);
        };
        const std::size_t channels = image.channels();
        for (std::size_t pixel = 0; pixel < pixelCount; ++pixel) {
            const std::size_t at = pixel * channels;
            put(at);
            // In a grey image the first sample stands for all three.
            if (!result.grey) {
                put(at + 1);
                put(at + 2);
            }
            if (result.alpha)
                put(at + 3);
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return result;
}

std::optional<PaletteImage> paletteImageOf(const Bitmap& image)
{
    // Palette entries hold 8 bits a channel, too few for 16-bit samples.
    if (!image.form.palette || deepSamplesValid(image))
        return std::nullopt;
    try {
        PaletteImage result;
        const std::size_t pixelCount = std::size_t(image.width) * image.height;
        result.indices.resize(pixelCount);
        std::unordered_map<uint32_t, uint8_t> indexOf;
        // 0 is also a real colour, transparent black, so the first pixel is looked up whatever its
        // value.
        uint32_t lastColour = 0;
        uint8_t lastIndex = 0;
        const std::size_t channels = image.channels();
        for (std::size_t pixel = 0; pixel < pixelCount; ++pixel) {
            const uint8_t* p = image.pixels.data() + pixel * channels;
            const uint32_t colour = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
                                    (channels == 4 ? p[3] : 255u);
            // Neighbours mostly share a colour: the last one answers without a lookup.
            if (pixel == 0 || colour != lastColour) {
                // With 256 colours present the cast wraps to 0, but a newly added entry then ends
                // the function before its index is used.
                auto [entry, added] = indexOf.try_emplace(colour, static_cast<uint8_t>(result.colours.size()));
                if (added) {
                    if (result.colours.size() == 256)
                        return std::nullopt;
                    result.colours.push_back(colour);
                }
                lastColour = colour;
                lastIndex = entry->second;
            }
            result.indices[pixel] = lastIndex;
        }
        return result;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
