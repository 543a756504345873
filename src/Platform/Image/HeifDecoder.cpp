/*
 * Decodes HEIF files into 8-bit RGB or RGBA bitmaps through libheif, and reads their dimensions
 * without decoding pixels. Both public functions start with openPrimary, which parses the file in
 * place and hands back the context together with the primary image's handle. decodeHeif may then
 * switch to a stored thumbnail that is large enough, has libheif convert it to interleaved pixels
 * and copies them into a Bitmap. libheif's objects are held in unique_ptrs, so early returns
 * release them, and handles go before their context.
 */
#include "Platform/Image/ColorConversion.h"
#include "Platform/Image/DecodeLimits.h"
#include "Platform/Image/ImageDecoders.h"

#include <algorithm>
#include <cstring>
#include <libheif/heif.h>
#include <memory>
#include <vector>

namespace {
// The release function is a template argument, so the deleter holds no state and the pointers can
// be default-constructed. The wrappers below give libheif's functions, some of which take a
// non-const pointer, the one signature this expects.
template <typename T, void (*release)(const T*)>
struct HeifReleaser {
    void operator()(T* object) const { release(object); }
};
void releaseContext(const heif_context* context) { heif_context_free(const_cast<heif_context*>(context)); }
void releaseHandle(const heif_image_handle* handle) { heif_image_handle_release(handle); }
void releaseImage(const heif_image* image) { heif_image_release(image); }
void releaseOptions(const heif_decoding_options* options)
{
    heif_decoding_options_free(const_cast<heif_decoding_options*>(options));
}

using ContextPointer = std::unique_ptr<heif_context, HeifReleaser<heif_context, releaseContext>>;
using HandlePointer = std::unique_ptr<heif_image_handle, HeifReleaser<heif_image_handle, releaseHandle>>;
using ImagePointer = std::unique_ptr<heif_image, HeifReleaser<heif_image, releaseImage>>;
using OptionsPointer = std::unique_ptr<heif_decoding_options, HeifReleaser<heif_decoding_options, releaseOptions>>;

void initialiseLibraryOnce()
{
    // A function-local static is initialised once even when several threads arrive together; the
    // later ones wait until heif_init has returned.
    static const bool initialised = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)initialised;
}

std::string heifFailure(const heif_error& error)
{
    return std::string("the HEIF data cannot be decoded: ") + (error.message ? error.message : "unknown error");
}

// The smallest stored thumbnail whose longer side is at least `minimumLongerSide`, if any: decoding it costs a
// fraction of decoding the primary image.
HandlePointer chooseThumbnail(const heif_image_handle* primary, int minimumLongerSide)
{
    HandlePointer chosen;
    // A minimum of 0 or less asks for the full picture, so the thumbnails are not even counted.
    const int count = minimumLongerSide > 0 ? heif_image_handle_get_number_of_thumbnails(primary) : 0;
    if (count <= 0)
        return chosen;
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    const int listed = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), count);
    int chosenLongerSide = 0;
    for (int index = 0; index < listed; ++index) {
        heif_image_handle* thumbnail = nullptr;
        // An unreadable thumbnail is passed over rather than failing the decode, since the primary
        // image remains as the fallback.
        if (heif_image_handle_get_thumbnail(primary, ids[static_cast<std::size_t>(index)], &thumbnail).code !=
            heif_error_Ok)
            continue;
        HandlePointer candidate(thumbnail);
        const int longerSide = std::max(heif_image_handle_get_width(thumbnail), heif_image_handle_get_height(thumbnail));
        // With thumbnails of 160, 320 and 512 and a minimum of 256, this ends at 320 in whatever
        // order they are listed. Of two equal ones the first stays.
        if (longerSide >= minimumLongerSide && (!chosen || longerSide < chosenLongerSide)) {
            chosen = std::move(candidate);
            chosenLongerSide = longerSide;
        }
    }
    return chosen;
}

std::vector<uint8_t> readIccProfile(const heif_image_handle* handle)
{
    const auto type = heif_image_handle_get_color_profile_type(handle);
    // Only these two types hold raw ICC bytes. Other pictures, such as those described by nclx
    // values, get an empty profile, and so does a failed read: a missing profile does not stop the
    // decode.
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC)
        return {};
    std::vector<uint8_t> profile(heif_image_handle_get_raw_color_profile_size(handle));
    if (profile.empty() || heif_image_handle_get_raw_color_profile(handle, profile.data()).code != heif_error_Ok)
        return {};
    return profile;
}

// The file's structure and its primary image, whose handle the context must outlive.
struct HeifPrimary {
    // Members are destroyed in reverse order, so the handle is released before the context. Keep
    // the context first.
    ContextPointer context;
    HandlePointer primary;
};

// Reads the boxes that describe the images, none of their coded data.
std::optional<HeifPrimary> openPrimary(std::span<const uint8_t> file, std::string* whyNot)
{
    initialiseLibraryOnce();
    ContextPointer context(heif_context_alloc());
    if (!context)
        return decodeFailure(whyNot, "the HEIF decoder could not start");
    // Set before the file is read, so that the limit already holds while libheif parses it.
    heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(maximumDecodedSide));
    // libheif keeps pointing into `file` instead of copying it, so the bytes must stay valid and
    // unchanged as long as the returned context is in use.
    heif_error error = heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr);
    if (error.code != heif_error_Ok)
        return decodeFailure(whyNot, heifFailure(error));
    heif_image_handle* rawHandle = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &rawHandle);
    HandlePointer primary(rawHandle);
    if (error.code != heif_error_Ok)
        return decodeFailure(whyNot, heifFailure(error));
    return HeifPrimary{std::move(context), std::move(primary)};
}
} // namespace

std::optional<Bitmap> decodeHeif(std::span<const uint8_t> file, const DecodeRequest& request, std::string* whyNot)
{
    const std::optional<HeifPrimary> opened = openPrimary(file, whyNot);
    if (!opened)
        return std::nullopt;
    const HandlePointer& primary = opened->primary;
    // Declared after `opened`, so it is released before the context it came from.
    const HandlePointer thumbnail = chooseThumbnail(primary.get(), request.minimumLongerSide);
    const heif_image_handle* handle = thumbnail ? thumbnail.get() : primary.get();
    // Checked on the handle, before the decode, so that an oversized picture is refused before
    // memory is spent on its pixels.
    if (!decodedDimensionsAllowed(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle), whyNot))
        return std::nullopt;

    // libheif applies the container's rotation and mirroring (irot, imir) itself; nothing here turns the picture
    // again, and the EXIF orientation some files also carry only repeats those boxes.
    const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    OptionsPointer options(heif_decoding_options_alloc());
    // Deeper pictures are brought down to 8 bits per channel, which the one-byte channels of rgb8
    // and rgba8 below depend on.
    options->convert_hdr_to_8bit = 1;
    heif_image* rawImage = nullptr;
    const heif_error error = heif_decode_image(handle, &rawImage, heif_colorspace_RGB,
                                               alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
    ImagePointer image(rawImage);
    if (error.code != heif_error_Ok)
        return decodeFailure(whyNot, heifFailure(error));

    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    // The bitmap is sized from the decoded image, not from the handle, so these dimensions are
    // checked as well.
    if (!plane || !decodedDimensionsAllowed(width, height, whyNot))
        return decodeFailure(whyNot, "the HEIF decoder returned no pixels");

    Bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.layout = alpha ? PixelLayout::rgba8 : PixelLayout::rgb8;
    // Taken from the primary image even when a thumbnail was decoded, so both sizes of a picture
    // carry the same profile.
    bitmap.iccProfile = rgbIccProfileOnly(readIccProfile(primary.get()));
    bitmap.pixels.resize(bitmap.rowBytes() * static_cast<std::size_t>(height));
    // Copied row by row because libheif may pad its rows: three RGB pixels fill 9 bytes, while the
    // stride may be 16.
    for (int row = 0; row < height; ++row)
        std::memcpy(bitmap.pixels.data() + row * bitmap.rowBytes(), plane + static_cast<std::ptrdiff_t>(row) * stride,
                    bitmap.rowBytes());
    // The pixels have been copied, so libheif's buffer can go now instead of at the end of the
    // function.
    image.reset();
    // The flag is read from the handle that was decoded, thumbnail or primary. Bitmaps leave here
    // with straight alpha.
    if (alpha && heif_image_handle_is_premultiplied_alpha(handle))
        unpremultiplyRgba(bitmap.pixels.data(), std::size_t(width) * height);
    return bitmap;
}

std::optional<ImageDimensions> heifDimensions(std::span<const uint8_t> file)
{
    // Opening is enough, as the handle knows its size. No thumbnail is considered, so this is the
    // primary image's size even where decodeHeif would return a smaller picture.
    const std::optional<HeifPrimary> opened = openPrimary(file, nullptr);
    if (!opened)
        return std::nullopt;
    // The handle's dimensions are those after the container's rotation, mirroring and cropping, as decoded.
    return ImageDimensions{heif_image_handle_get_width(opened->primary.get()),
                           heif_image_handle_get_height(opened->primary.get())};
}
