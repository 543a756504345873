/*
 * Decodes the first frame of a GIF held in memory with giflib, or only tells the size of its
 * screen. Both entry points open the bytes through the same read callback and walk the records up
 * to the first image descriptor, which leaves giflib placed at that frame's pixel data. Decoding
 * goes on from there and paints the rows onto a zeroed bitmap of the screen's size; the size query
 * stops there.
 */
#include "Platform/Image/DecodeLimits.h"
#include "Platform/Image/ImageDecoders.h"

#include <algorithm>
#include <cstring>
#include <gif_lib.h>
#include <memory>
#include <vector>

namespace {
struct GifInput {
    std::span<const uint8_t> bytes;
    std::size_t position = 0;
};

// giflib takes a count below `length` as a failed read, so the end of the data needs no error of
// its own. With 3 bytes left and 10 asked for, 3 are copied and the next call returns 0.
// `position` never passes the size, so the subtraction cannot wrap.
int readBytes(GifFileType* gif, GifByteType* destination, int length)
{
    auto* input = static_cast<GifInput*>(gif->UserData);
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                                    input->bytes.size() - input->position);
    std::memcpy(destination, input->bytes.data() + input->position, count);
    input->position += count;
    return static_cast<int>(count);
}

std::string gifError(const GifFileType* gif)
{
    const char* text = GifErrorString(gif->Error);
    return std::string("the GIF data is damaged: ") + (text ? text : "unknown error");
}

// The transparent colour index a graphic control extension sets for the next frame, or -1.
int transparentIndex(const GifByteType* extension)
{
    // giflib puts the block's length in byte 0, so its fields start at 1: the flags, two bytes of
    // delay, then the index at 4. A block shorter than 4 does not reach that index.
    if (!extension || extension[0] < 4)
        return -1;
    return (extension[1] & 0x01) ? extension[4] : -1;
}

// The logical screen frame 0 is drawn on; a file that declares none gets one of the frame's size.
ImageDimensions screenOf(const GifFileType* gif)
{
    // Each side falls back on its own: a declared 0 × 50 screen with a 20 × 30 frame gives 20 ×
    // 50.
    return {gif->SWidth > 0 ? gif->SWidth : gif->Image.Width, gif->SHeight > 0 ? gif->SHeight : gif->Image.Height};
}

// Draws frame 0 onto the logical screen; the screen outside the frame stays transparent.
std::optional<Bitmap> readFirstFrame(GifFileType* gif, int transparent, std::string* whyNot)
{
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!colours)
        return decodeFailure(whyNot, "the GIF has no colour table");
    // Both sizes are checked before anything is allocated from them: the frame's sets the line
    // buffer and row list, the screen's the bitmap.
    if (!decodedDimensionsAllowed(frame.Width, frame.Height, whyNot))
        return std::nullopt;
    const ImageDimensions screen = screenOf(gif);
    const auto screenWidth = static_cast<int32_t>(screen.width);
    const auto screenHeight = static_cast<int32_t>(screen.height);
    if (!decodedDimensionsAllowed(screenWidth, screenHeight, whyNot))
        return std::nullopt;

    const bool coversScreen = frame.Left == 0 && frame.Top == 0 && frame.Width >= screenWidth &&
                              frame.Height >= screenHeight;
    Bitmap bitmap;
    bitmap.width = screenWidth;
    bitmap.height = screenHeight;
    // Three channels do only when the frame paints every screen pixel: a 90 × 100 frame on a 100 ×
    // 100 screen already needs alpha, and the zero fill is its transparent background.
    bitmap.layout = transparent >= 0 || !coversScreen ? PixelLayout::rgba8 : PixelLayout::rgb8;
    bitmap.pixels.assign(bitmap.rowBytes() * static_cast<std::size_t>(screenHeight), 0);

    // Interlaced frames deliver every 8th row from 0, every 8th from 4, every 4th from 2, then every 2nd from 1.
    std::vector<int> rowOrder;
    rowOrder.reserve(static_cast<std::size_t>(frame.Height));
    // For an interlaced height of 10 the order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
    if (frame.Interlace) {
        constexpr int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int row = starts[pass]; row < frame.Height; row += steps[pass])
                rowOrder.push_back(row);
    } else {
        for (int row = 0; row < frame.Height; ++row)
            rowOrder.push_back(row);
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    const std::size_t channels = bitmap.channels();
    for (int row : rowOrder) {
        // The rows come out of one compressed stream in order, so a row that lies off the screen
        // still has to be read before it is skipped.
        if (DGifGetLine(gif, line.data(), frame.Width) != GIF_OK)
            return decodeFailure(whyNot, gifError(gif));
        const int32_t y = frame.Top + row;
        if (y < 0 || y >= screenHeight)
            continue;
        for (int x = 0; x < frame.Width; ++x) {
            const int32_t column = frame.Left + x;
            // A `transparent` of -1 matches no pixel, since pixel values are unsigned bytes.
            // Skipped pixels keep their zeros, alpha included.
            if (column < 0 || column >= screenWidth || line[static_cast<std::size_t>(x)] == transparent)
                continue;
            uint8_t* out = bitmap.pixels.data() + (static_cast<std::size_t>(y) * screenWidth + column) * channels;
            const int index = line[static_cast<std::size_t>(x)];
            if (index < colours->ColorCount) { // indices past the table read as black
                out[0] = colours->Colors[index].Red;
                out[1] = colours->Colors[index].Green;
                out[2] = colours->Colors[index].Blue;
            }
            if (channels == 4)
                out[3] = 255;
        }
    }
    return bitmap;
}
struct GifCloser {
    void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using GifPointer = std::unique_ptr<GifFileType, GifCloser>;

// Reads the records up to frame 0's descriptor and returns the transparent index its graphic control sets, or -1;
// nothing, with the reason in `whyNot`, when the file holds no readable frame.
std::optional<int> readUpToFirstFrame(GifFileType* gif, std::string* whyNot)
{
    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) != GIF_OK)
            return decodeFailure(whyNot, gifError(gif));
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) != GIF_OK)
                return decodeFailure(whyNot, gifError(gif));
            return transparent;
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* extension = nullptr;
            if (DGifGetExtension(gif, &code, &extension) != GIF_OK)
                return decodeFailure(whyNot, gifError(gif));
            if (code == GRAPHICS_EXT_FUNC_CODE)
                transparent = transparentIndex(extension);
            // The remaining sub-blocks have to be read off, or the next record type would be taken
            // from the middle of this extension.
            while (extension)
                if (DGifGetExtensionNext(gif, &extension) != GIF_OK)
                    return decodeFailure(whyNot, gifError(gif));
            continue;
        }
        if (type == TERMINATE_RECORD_TYPE)
            return decodeFailure(whyNot, "the GIF holds no image");
    }
}
} // namespace

std::optional<Bitmap> decodeGif(std::span<const uint8_t> file, std::string* whyNot)
{
    // Declared before the handle so that it outlives it: giflib holds a pointer to it while the
    // file is open.
    GifInput input{file};
    int error = 0;
    const GifPointer gif(DGifOpen(&input, readBytes, &error));
    if (!gif) {
        const char* text = GifErrorString(error);
        return decodeFailure(whyNot, std::string("the GIF data is damaged: ") + (text ? text : "unknown error"));
    }
    const std::optional<int> transparent = readUpToFirstFrame(gif.get(), whyNot);
    if (!transparent)
        return std::nullopt;
    return readFirstFrame(gif.get(), *transparent, whyNot);
}

std::optional<ImageDimensions> gifDimensions(std::span<const uint8_t> file)
{
    GifInput input{file};
    int error = 0;
    const GifPointer gif(DGifOpen(&input, readBytes, &error));
    if (!gif || !readUpToFirstFrame(gif.get(), nullptr))
        return std::nullopt;
    return screenOf(gif.get());
}
