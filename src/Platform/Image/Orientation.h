#pragma once

#include "Platform/Image/Bitmap.h"

#include <cstddef>
#include <cstdint>

// How stored pixels map onto the upright picture, numbered as in EXIF and TIFF (1 is already upright).
enum class Orientation : uint8_t {
    up = 1,
    upMirrored = 2,
    down = 3,
    downMirrored = 4,
    leftMirrored = 5,
    right = 6,
    rightMirrored = 7,
    left = 8,
};

// The orientation for a tag value; anything outside 1...8 counts as upright.
Orientation orientationFromTag(uint32_t value);

// True when the upright picture's width is the stored height (the four orientations that turn by 90 degrees).
bool orientationSwapsSides(Orientation orientation);

// The upright picture's dimensions for one stored as `stored` in `orientation`.
ImageDimensions uprightDimensions(ImageDimensions stored, Orientation orientation);

// Places stored rows straight into an upright bitmap, so orienting costs no second full-size buffer.
// Rows may arrive in any order; each must hold `storedWidth` pixels in the target's layout. Where stored rows stay
// upright rows in their order, the target's memory is only reserved and grows as rows arrive, so a small file that
// declares an enormous picture fails at its first missing row having touched little memory. Call finish() once
// every row is written.
class OrientedRowWriter {
public:
    // Sizes `target` for the upright picture of one stored as storedWidth by storedHeight.
    OrientedRowWriter(Bitmap& target, int32_t storedWidth, int32_t storedHeight, PixelLayout layout,
                      Orientation orientation);

    void writeRow(int32_t storedRow, const uint8_t* pixels) { writeRows(storedRow, 1, pixels, 0); }

    // Consecutive stored rows, `stride` bytes apart. Turning a band at a time keeps the writes of the quarter-turn
    // orientations close together in memory, where one row at a time would touch a new cache line per pixel.
    void writeRows(int32_t firstStoredRow, int32_t rowCount, const uint8_t* pixels, std::size_t stride);

    // Brings the target to its full size; rows never written stay zero.
    void finish();

private:
    bool growsWithRows() const;
    std::size_t fullSize() const;


    Bitmap& m_target;
    int32_t m_storedWidth;
    int32_t m_storedHeight;
    Orientation m_orientation;
};

// The bitmap redrawn upright; `image` itself when it already is.
Bitmap orientBitmap(Bitmap image, Orientation orientation);
