/*
 * Decodes WebP data into a bitmap, or reads just its dimensions. decodeWebp inspects the header
 * first, then either decodes a still image straight into the bitmap's buffer or takes the first
 * composed frame of an animation. Both paths check the dimensions before allocating the bitmap's
 * pixels, and both end by attaching the filtered ICC profile.
 */
#include "Platform/Image/ColorConversion.h"
#include "Platform/Image/DecodeLimits.h"
#include "Platform/Image/ImageDecoders.h"

#include <cstring>
#include <webp/decode.h>
#include <webp/demux.h>

namespace {
// An empty result covers both a file without a profile and a container the demuxer refuses, so
// neither makes the decoding fail.
std::vector<uint8_t> readIccProfile(const WebPData& data)
{
    WebPDemuxer* demuxer = WebPDemux(&data);
    if (!demuxer)
        return {};
    std::vector<uint8_t> profile;
    WebPChunkIterator chunk;
    // Chunk numbers start at 1. The bytes are copied out before the iterator and the demuxer are
    // released.
    if (WebPDemuxGetChunk(demuxer, "ICCP", 1, &chunk)) {
        profile.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demuxer);
    return profile;
}

// An animation's first frame as the decoder composes it on the canvas.
std::optional<Bitmap> decodeFirstAnimationFrame(const WebPData& data, bool alpha, std::string* whyNot)
{
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return decodeFailure(whyNot, "the WebP decoder could not start");
    // The canvas has four bytes per pixel even for an opaque animation; the copying below relies
    // on that.
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (!decoder)
        return decodeFailure(whyNot, "the WebP animation is damaged");
    // Frees the decoder on every return path from here on.
    struct Deleter {
        WebPAnimDecoder* decoder;
        ~Deleter() { WebPAnimDecoderDelete(decoder); }
    } deleter{decoder};
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder, &info))
        return decodeFailure(whyNot, "the WebP animation is damaged");
    if (!decodedDimensionsAllowed(info.canvas_width, info.canvas_height, whyNot))
        return std::nullopt;
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    // The canvas belongs to the decoder, so its pixels must be copied before this function
    // returns. The timestamp is required by the call but not used.
    if (!WebPAnimDecoderGetNext(decoder, &canvas, &timestamp))
        return decodeFailure(whyNot, "the WebP animation's first frame is damaged");

    Bitmap bitmap;
    bitmap.width = static_cast<int32_t>(info.canvas_width);
    bitmap.height = static_cast<int32_t>(info.canvas_height);
    bitmap.layout = alpha ? PixelLayout::rgba8 : PixelLayout::rgb8;
    // Widened before multiplying, so the product is not computed in 32 bits.
    const std::size_t pixelCount = std::size_t(bitmap.width) * bitmap.height;
    bitmap.pixels.resize(bitmap.rowBytes() * bitmap.height);
    if (alpha) {
        std::memcpy(bitmap.pixels.data(), canvas, pixelCount * 4);
    } else {
        // Drops the alpha byte of each pixel: pixel 2 moves from canvas bytes 8-10 to bitmap bytes
        // 6-8. Rows are packed without padding.
        for (std::size_t index = 0; index < pixelCount; ++index)
            std::memcpy(bitmap.pixels.data() + index * 3, canvas + index * 4, 3);
    }
    return bitmap;
}
} // namespace

std::optional<Bitmap> decodeWebp(std::span<const uint8_t> file, std::string* whyNot)
{
    WebPBitstreamFeatures features;
    // Looks only at the headers, so damage in the pixel data shows up later, when decoding.
    if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK)
        return decodeFailure(whyNot, "the WebP data is damaged");
    const WebPData data{file.data(), file.size()};
    std::optional<Bitmap> bitmap;
    if (features.has_animation) {
        bitmap = decodeFirstAnimationFrame(data, features.has_alpha, whyNot);
    } else {
        if (!decodedDimensionsAllowed(features.width, features.height, whyNot))
            return std::nullopt;
        bitmap.emplace();
        bitmap->width = features.width;
        bitmap->height = features.height;
        bitmap->layout = features.has_alpha ? PixelLayout::rgba8 : PixelLayout::rgb8;
        // The buffer must have its full size before the call, since libwebp writes into it
        // directly and returns null if it is too small.
        bitmap->pixels.resize(bitmap->rowBytes() * bitmap->height);
        const auto stride = static_cast<int>(bitmap->rowBytes());
        const uint8_t* decoded =
            features.has_alpha
                ? WebPDecodeRGBAInto(file.data(), file.size(), bitmap->pixels.data(), bitmap->pixels.size(), stride)
                : WebPDecodeRGBInto(file.data(), file.size(), bitmap->pixels.data(), bitmap->pixels.size(), stride);
        // Returning here discards the partly filled bitmap.
        if (!decoded)
            return decodeFailure(whyNot, "the WebP data is damaged or incomplete");
    }
    // Empty only when the animation path failed; a failed still image has already returned.
    if (bitmap)
        bitmap->iccProfile = rgbIccProfileOnly(readIccProfile(data));
    return bitmap;
}

std::optional<ImageDimensions> webpDimensions(std::span<const uint8_t> file)
{
    // For an animation these are the canvas's, on which its first frame is composed.
    WebPBitstreamFeatures features;
    // No pixels are decoded and no size limit is applied here.
    if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK)
        return std::nullopt;
    return ImageDimensions{features.width, features.height};
}
