#include "Platform/Image/HeifAreaEncoder.h"

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <libheif/heif.h>

namespace {

// libheif registers its codec plugins on the first heif_init. The count is never released: the plugins stay
// loaded for the life of the process, which also keeps them there for anyone else in it who uses libheif.
bool libheifReady()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = heif_init(nullptr).code == heif_error_Ok; });
    return ready;
}

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct EncoderRelease {
    void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct ImageRelease {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsFree {
    void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};

bool succeeded(heif_error error)
{
    return error.code == heif_error_Ok;
}

heif_error appendBytes(heif_context*, const void* data, size_t size, void* userData)
{
    auto* bytes = static_cast<std::vector<uint8_t>*>(userData);
    try {
        const auto* first = static_cast<const uint8_t*>(data);
        bytes->insert(bytes->end(), first, first + size);
    } catch (const std::bad_alloc&) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

// The pixels of the `width` × `height` area at (`left`, `top`) of the bitmap in a libheif image of the same
// layout, with the ICC profile attached. Where the area reaches past the bitmap, its last column and row repeat:
// a grid's edge tiles are whole tiles.
std::unique_ptr<heif_image, ImageRelease> heifImageFrom(const Bitmap& image, int32_t left, int32_t top, int32_t width,
                                                       int32_t height)
{
    heif_image* created = nullptr;
    const heif_chroma chroma = image.hasAlpha() ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    if (!succeeded(heif_image_create(width, height, heif_colorspace_RGB, chroma, &created))) {
        return nullptr;
    }
    std::unique_ptr<heif_image, ImageRelease> heifImage(created);
    if (!succeeded(heif_image_add_plane(created, heif_channel_interleaved, width, height, 8))) {
        return nullptr;
    }
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(created, heif_channel_interleaved, &stride);
    if (!plane) {
        return nullptr;
    }
    const std::size_t channels = image.channels();
    const int32_t copiedWidth = std::min(width, image.width - left);
    const std::size_t copiedBytes = static_cast<std::size_t>(copiedWidth) * channels;
    for (int32_t y = 0; y < height; ++y) {
        const int32_t sourceY = std::min(top + y, image.height - 1);
        const uint8_t* source = image.pixels.data() + static_cast<std::size_t>(sourceY) * image.rowBytes()
                                + static_cast<std::size_t>(left) * channels;
        uint8_t* row = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        std::memcpy(row, source, copiedBytes);
        for (std::size_t x = copiedBytes; x < static_cast<std::size_t>(width) * channels; x += channels) {
            std::memcpy(row + x, row + copiedBytes - channels, channels);
        }
    }
    const std::span<const uint8_t> iccProfile = rgbIccProfile(image);
    if (!iccProfile.empty()
        && !succeeded(heif_image_set_raw_color_profile(created, "prof", iccProfile.data(), iccProfile.size()))) {
        return nullptr;
    }
    return heifImage;
}

// Gives the memory freed in every malloc arena back to the system. The first trim also sets the C library's
// allocator up when nothing was allocated through it yet (under a replacement allocator or a memory checker);
// threads doing that at once would walk arenas still being set up, so that first one runs alone.
void releaseFreedMemory()
{
    static std::once_flag first;
    bool trimmed = false;
    std::call_once(first, [&trimmed] {
        malloc_trim(0);
        trimmed = true;
    });
    if (!trimmed) {
        malloc_trim(0);
    }
}

} // namespace

EncodedImage encodeHeifArea(const Bitmap& image, int32_t left, int32_t top, int32_t width, int32_t height,
                            int qualityPercent, HeifEncoderThreads threads)
{
    // x265's threads allocate in their own malloc arenas; what one encoding freed there would otherwise stay with
    // the process and add to the next encoding's peak.
    struct TrimAfterwards {
        ~TrimAfterwards() { releaseFreedMemory(); }
    } trim;
    if (!libheifReady()) {
        return std::nullopt;
    }
    try {
        const std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
        if (!context) {
            return std::nullopt;
        }
        heif_encoder* createdEncoder = nullptr;
        if (!succeeded(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &createdEncoder))) {
            return std::nullopt;
        }
        const std::unique_ptr<heif_encoder, EncoderRelease> encoder(createdEncoder);
        if (!succeeded(heif_encoder_set_lossless(createdEncoder, 0))
            || !succeeded(heif_encoder_set_lossy_quality(createdEncoder, qualityPercent))) {
            return std::nullopt;
        }
        // libheif picks x265's "slow" preset, which spends some 14 s on a 20-megapixel photo on eight cores;
        // x265's own default, "medium", takes half of that for about 8% more bytes at the same quality. A size
        // target encodes a picture seven times or more, so the faster preset is the one a person can wait for.
        // It only sets speed: should this x265 not know it, the encoding goes on with the library's choice.
        heif_encoder_set_parameter_string(createdEncoder, "preset", "medium");
        // Threading only: refused, x265 would choose itself.
        if (threads.poolThreads > 0) {
            const std::string poolThreads = std::to_string(threads.poolThreads);
            heif_encoder_set_parameter_string(createdEncoder, "x265:pools", poolThreads.c_str());
            heif_encoder_set_parameter_string(createdEncoder, "x265:frame-threads", "1");
            heif_encoder_set_parameter_string(createdEncoder, "x265:lookahead-slices", "0");
        }
        const auto heifImage = heifImageFrom(image, left, top, width, height);
        if (!heifImage) {
            return std::nullopt;
        }
        const std::unique_ptr<heif_encoding_options, OptionsFree> options(heif_encoding_options_alloc());
        if (!options) {
            return std::nullopt;
        }
        options->save_alpha_channel = image.hasAlpha() ? 1 : 0;
        if (!succeeded(
                heif_context_encode_image(context.get(), heifImage.get(), createdEncoder, options.get(), nullptr))) {
            return std::nullopt;
        }
        std::vector<uint8_t> bytes;
        heif_writer writer{1, appendBytes};
        if (!succeeded(heif_context_write(context.get(), &writer, &bytes))) {
            return std::nullopt;
        }
        return bytes;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
