#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/JpegChromaSampling.h"
#include "Platform/Image/JpegEncoderHeaders.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

namespace {

// libjpeg reports fatal errors through error_exit, which must not return. We jump back to the setjmp in
// compressInto(), whose frame holds nothing that needs destroying, so the jump skips no C++ destructor.
struct JpegEncodeErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jumpOnError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegEncodeErrors*>(info->err)->jump, 1);
}

void discardMessage(j_common_ptr) {}

// Compressed bytes go straight into the caller's vector, which grows by doubling, so nothing is copied at the end.
struct VectorDestination {
    jpeg_destination_mgr manager;
    std::vector<uint8_t>* bytes;
    std::size_t initialSize;
};

VectorDestination& destinationOf(j_compress_ptr info)
{
    return *reinterpret_cast<VectorDestination*>(info->dest);
}

// Returns false when the vector cannot grow; the caller then raises libjpeg's out-of-memory error outside the
// catch block, because jumping out of a handler would leak the exception.
bool growTo(VectorDestination& destination, std::size_t size)
{
    try {
        destination.bytes->resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void startDestination(j_compress_ptr info)
{
    VectorDestination& destination = destinationOf(info);
    if (!growTo(destination, destination.initialSize)) {
        ERREXIT(info, JERR_OUT_OF_MEMORY);
    }
    destination.manager.next_output_byte = destination.bytes->data();
    destination.manager.free_in_buffer = destination.bytes->size();
}

boolean growDestination(j_compress_ptr info)
{
    VectorDestination& destination = destinationOf(info);
    const std::size_t used = destination.bytes->size();
    if (!growTo(destination, used * 2)) {
        ERREXIT(info, JERR_OUT_OF_MEMORY);
    }
    destination.manager.next_output_byte = destination.bytes->data() + used;
    destination.manager.free_in_buffer = destination.bytes->size() - used;
    return TRUE;
}

void finishDestination(j_compress_ptr info)
{
    VectorDestination& destination = destinationOf(info);
    destination.bytes->resize(destination.bytes->size() - destination.manager.free_in_buffer);
}

// JPEG has no alpha channel; a transparent pixel is shown as it would look on a white page.
void flattenOverWhite(const uint8_t* rgba, uint8_t* rgb, std::size_t pixelCount)
{
    for (std::size_t i = 0; i < pixelCount; ++i, rgba += 4, rgb += 3) {
        const unsigned alpha = rgba[3];
        for (int channel = 0; channel < 3; ++channel) {
            const unsigned missing = (255u - rgba[channel]) * alpha;
            rgb[channel] = static_cast<uint8_t>(255u - (missing + 127u) / 255u);
        }
    }
}

constexpr int rowsPerBatch = 16;

// All libjpeg calls live here, between the setjmp and the return. `flattened` holds rowsPerBatch RGB rows when
// the image has alpha and is unused otherwise.
bool compressInto(jpeg_compress_struct& info, JpegEncodeErrors& errors, VectorDestination& destination,
                  const Bitmap& image, int qualityPercent, std::span<const uint8_t> iccProfile, uint8_t* flattened)
{
    if (setjmp(errors.jump)) {
        return false;
    }
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpOnError;
    errors.manager.output_message = discardMessage;
    jpeg_create_compress(&info);
    info.dest = &destination.manager;

    info.image_width = static_cast<JDIMENSION>(image.width);
    info.image_height = static_cast<JDIMENSION>(image.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    // Baseline quantisation tables, so every decoder reads the file; optimised Huffman tables, which make low
    // qualities markedly smaller; the chroma sampling the quality calls for.
    jpeg_set_quality(&info, qualityPercent, TRUE);
    info.optimize_coding = TRUE;
    info.dct_method = JDCT_ISLOW;
    const int lumaSampling = chromaSamplingFor(qualityPercent) == ChromaSampling::quarter ? 2 : 1;
    info.comp_info[0].h_samp_factor = lumaSampling;
    info.comp_info[0].v_samp_factor = lumaSampling;
    for (int component = 1; component < 3; ++component) {
        info.comp_info[component].h_samp_factor = 1;
        info.comp_info[component].v_samp_factor = 1;
    }

    jpeg_start_compress(&info, TRUE);
    if (!iccProfile.empty()) {
        jpeg_write_icc_profile(&info, iccProfile.data(), static_cast<unsigned>(iccProfile.size()));
    }

    const std::size_t rowBytes = image.rowBytes();
    JSAMPROW rows[rowsPerBatch];
    while (info.next_scanline < info.image_height) {
        const JDIMENSION first = info.next_scanline;
        const int count = static_cast<int>(std::min<JDIMENSION>(rowsPerBatch, info.image_height - first));
        for (int i = 0; i < count; ++i) {
            const uint8_t* source = image.pixels.data() + (first + i) * rowBytes;
            if (flattened) {
                JSAMPROW row = flattened + static_cast<std::size_t>(i) * image.width * 3;
                flattenOverWhite(source, row, static_cast<std::size_t>(image.width));
                rows[i] = row;
            } else {
                // libjpeg only reads input rows; its interface just lacks the const.
                rows[i] = const_cast<JSAMPROW>(source);
            }
        }
        jpeg_write_scanlines(&info, rows, static_cast<JDIMENSION>(count));
    }
    jpeg_finish_compress(&info);
    return true;
}

} // namespace

EncodedImage encodeJpeg(const Bitmap& image, int qualityPercent)
{
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> flattened;
    const std::span<const uint8_t> iccProfile = rgbIccProfile(image);
    // A profile too large for the 255 APP2 markers JPEG allows cannot be written whole.
    if (iccProfile.size() > jpegencoder::largestIccProfile) {
        return std::nullopt;
    }
    try {
        if (image.hasAlpha()) {
            flattened.resize(static_cast<std::size_t>(rowsPerBatch) * image.width * 3);
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }

    // Start the buffer near the size a typical photo compresses to, so it seldom has to grow more than once or twice.
    const std::size_t pixelCount = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    VectorDestination destination{};
    destination.bytes = &bytes;
    destination.initialSize = std::max<std::size_t>(16 * 1024, pixelCount / 4);
    destination.manager.init_destination = startDestination;
    destination.manager.empty_output_buffer = growDestination;
    destination.manager.term_destination = finishDestination;

    jpeg_compress_struct info{};
    JpegEncodeErrors errors{};
    const bool compressed = compressInto(info, errors, destination, image, qualityPercent, iccProfile,
                                         flattened.empty() ? nullptr : flattened.data());
    jpeg_destroy_compress(&info);
    if (!compressed) {
        return std::nullopt;
    }
    return bytes;
}
