#include "Platform/Image/ColorConversion.h"
#include "Platform/Image/DecodeLimits.h"
#include "Platform/Image/ImageDecoders.h"
#include "Platform/Image/Orientation.h"
#include "Platform/Image/PagePrefault.h"
#include "Platform/Image/TiffStructure.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <optional>
#include <string_view>
#include <vector>

namespace {
struct JpegDecodeErrors {
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    bool singleScan = false; // known once the header is read
};

[[noreturn]] void stopDecoding(j_common_ptr info)
{
    auto* errors = reinterpret_cast<JpegDecodeErrors*>(info->err);
    info->err->format_message(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// The warnings are told apart by the library's own message text, not by code: the numbering of the codes depends
// on options the library was built with (arithmetic coding adds codes before the ICC warning), which the header
// cannot know.
enum class JpegWarning { harmless, endOfFile, damage };

JpegWarning classifyWarning(const jpeg_error_mgr& manager)
{
    const int code = manager.msg_code;
    if (code <= 0 || code > manager.last_jpeg_message || !manager.jpeg_message_table[code])
        return JpegWarning::damage;
    const std::string_view text = manager.jpeg_message_table[code];
    // Stray bytes between segments lose no pixel; an unknown JFIF revision concerns only the header; a bad ICC
    // segment makes the profile ignored while the pixels are whole.
    for (std::string_view harmless : {"Corrupt JPEG data: %u extraneous bytes before marker 0x%02x",
                                      "Warning: unknown JFIF revision number %d.%02d",
                                      "Corrupt JPEG data: bad ICC marker"})
        if (text == harmless)
            return JpegWarning::harmless;
    return text == "Premature end of JPEG file" ? JpegWarning::endOfFile : JpegWarning::damage;
}

// libjpeg reports damaged data (a truncated file, a bad Huffman code) only as warnings and fills the missing
// pixels with grey; a picture repaired that way must not pass for a decoded one, so those warnings stop decoding.
void onMessage(j_common_ptr info, int level)
{
    if (level >= 0)
        return; // trace output
    switch (classifyWarning(*info->err)) {
    case JpegWarning::harmless:
        return;
    case JpegWarning::endOfFile:
        // The file ends without its end marker, as some cameras write them. In a file of one scan, data that
        // pixels needed would also raise a premature-end-of-segment warning; in a file of several, whole scans
        // may be missing.
        if (reinterpret_cast<JpegDecodeErrors*>(info->err)->singleScan)
            return;
        stopDecoding(info);
    case JpegWarning::damage:
        stopDecoding(info);
    }
}

// A progressive file may split its data into any number of scans, each a pass over the whole picture; a small
// file with thousands of them would keep us decoding for minutes. Real encoders write about ten.
constexpr int maximumScans = 500;

// libjpeg's progress monitor, with what it looks after.
struct JpegProgress {
    jpeg_progress_mgr manager{};
    // Memory set aside for the picture, faulted in while a progressive file's scans are read: no row comes out
    // before the last scan, so the decoding thread would otherwise take all the faults when rows start.
    uint8_t* picture = nullptr;
    std::size_t pictureBytes = 0;
    PagePrefault prefault;
};

void onProgress(j_common_ptr common)
{
    auto* info = reinterpret_cast<j_decompress_ptr>(common);
    if (!info->is_decompressor)
        return;
    if (info->input_scan_number > maximumScans) {
        auto* errors = reinterpret_cast<JpegDecodeErrors*>(common->err);
        std::snprintf(errors->message, sizeof errors->message, "more than %d progressive scans", maximumScans);
        std::longjmp(errors->jump, 1);
    }
    // Only once a whole scan has been read: a small damaged file declaring a huge picture still touches little.
    auto* progress = reinterpret_cast<JpegProgress*>(common->progress);
    if (info->input_scan_number > 1 && progress->picture)
        progress->prefault.start(progress->picture, progress->pictureBytes);
}

// Everything that must survive a jump out of libjpeg lives here, in the caller's frame.
struct JpegDecoding {
    JpegDecoding()
    {
        info.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = stopDecoding;
        errors.manager.emit_message = onMessage;
    }
    // Safe on a structure never created, whose memory manager is still null.
    ~JpegDecoding() { jpeg_destroy_decompress(&info); }
    JpegDecoding(const JpegDecoding&) = delete;
    JpegDecoding& operator=(const JpegDecoding&) = delete;

    jpeg_decompress_struct info{};
    JpegDecodeErrors errors;
    Bitmap bitmap;
    std::vector<uint8_t> band;
    std::optional<OrientedRowWriter> writer;
    JpegProgress progress;
};

Orientation readExifOrientation(const jpeg_decompress_struct& info)
{
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1)
            continue;
        if (const auto tag = exifOrientation({marker->data, marker->data_length}))
            return orientationFromTag(*tag);
    }
    return Orientation::up;
}

std::vector<uint8_t> readIccProfile(jpeg_decompress_struct& info)
{
    JOCTET* data = nullptr;
    unsigned int length = 0;
    if (!jpeg_read_icc_profile(&info, &data, &length))
        return {};
    std::vector<uint8_t> profile(data, data + length);
    std::free(data);
    return profile;
}

// The smallest libjpeg scale (1/8, 1/4, 1/2 or full) that keeps the longer side at least `minimumLongerSide`.
unsigned scaleDenominator(const jpeg_decompress_struct& info, int minimumLongerSide)
{
    if (minimumLongerSide <= 0)
        return 1;
    const unsigned longer = std::max(info.image_width, info.image_height);
    for (unsigned denominator : {8u, 4u, 2u})
        if ((longer + denominator - 1) / denominator >= static_cast<unsigned>(minimumLongerSide))
            return denominator;
    return 1;
}

// Reads the headers up to the first scan, with the EXIF and ICC segments kept. Call it within reach of the
// errors' jump: libjpeg jumps there on damage or want of memory.
void readHeader(JpegDecoding& state, std::span<const uint8_t> file)
{
    jpeg_decompress_struct& info = state.info;
    jpeg_create_decompress(&info);
    state.progress.manager.progress_monitor = onProgress;
    info.progress = &state.progress.manager;
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&info, TRUE);
}

// Runs libjpeg; a damaged file jumps back here and yields false. Only `state` is touched after the jump.
bool decompress(JpegDecoding& state, std::span<const uint8_t> file, const DecodeRequest& request,
                std::string* whyNot)
{
    if (setjmp(state.errors.jump))
        return false;
    readHeader(state, file);
    jpeg_decompress_struct& info = state.info;
    if (!decodedDimensionsAllowed(info.image_width, info.image_height, whyNot))
        return false;
    state.errors.singleScan = !jpeg_has_multiple_scans(&info);

    const Orientation orientation = readExifOrientation(info);
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    state.bitmap.iccProfile = rgbIccProfileOnly(readIccProfile(info));
    state.bitmap.form.grey = info.jpeg_color_space == JCS_GRAYSCALE;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    info.scale_num = 1;
    info.scale_denom = scaleDenominator(info, request.minimumLongerSide);
    if (!state.errors.singleScan) {
        jpeg_calc_output_dimensions(&info);
        state.progress.pictureBytes = std::size_t(info.output_width) * info.output_height * 3;
        state.bitmap.pixels.reserve(state.progress.pictureBytes);
        state.progress.picture = state.bitmap.pixels.data();
    }
    jpeg_start_decompress(&info);
    state.progress.prefault.finish();

    // Rows are decoded a band at a time and turned upright as the band is placed.
    constexpr int32_t bandRows = 16;
    const std::size_t width = info.output_width;
    const std::size_t stride = width * (cmyk ? 4 : 3);
    state.band.resize(stride * bandRows);
    state.writer.emplace(state.bitmap, static_cast<int32_t>(info.output_width),
                         static_cast<int32_t>(info.output_height), PixelLayout::rgb8, orientation);
    JSAMPROW rows[bandRows];
    for (int32_t index = 0; index < bandRows; ++index)
        rows[index] = state.band.data() + index * stride;
    while (info.output_scanline < info.output_height) {
        const auto firstRow = static_cast<int32_t>(info.output_scanline);
        int32_t count = 0;
        while (count < bandRows && info.output_scanline < info.output_height) {
            const auto read = static_cast<int32_t>(jpeg_read_scanlines(&info, rows + count, bandRows - count));
            if (read == 0)
                return false; // cannot happen with a memory source, which never suspends
            count += read;
        }
        if (cmyk) // Adobe applications write inverted inks and mark such files with their APP14 segment
            for (int32_t index = 0; index < count; ++index)
                convertCmykToRgb(rows[index], rows[index], width, info.saw_Adobe_marker);
        state.writer->writeRows(firstRow, count, state.band.data(), stride);
    }
    jpeg_finish_decompress(&info);
    state.writer->finish();
    return true;
}
} // namespace

std::optional<Bitmap> decodeJpeg(std::span<const uint8_t> file, const DecodeRequest& request, std::string* whyNot)
{
    JpegDecoding state;
    std::string limitReason;
    if (!decompress(state, file, request, &limitReason)) {
        if (!limitReason.empty())
            return decodeFailure(whyNot, limitReason);
        return decodeFailure(whyNot, std::string("the JPEG data is damaged: ") + state.errors.message);
    }
    return std::move(state.bitmap);
}

std::optional<ImageDimensions> jpegDimensions(std::span<const uint8_t> file)
{
    JpegDecoding state;
    if (setjmp(state.errors.jump))
        return std::nullopt;
    readHeader(state, file);
    return uprightDimensions({state.info.image_width, state.info.image_height}, readExifOrientation(state.info));
}
