#pragma once

#include "Platform/Image/Bitmap.h"

// True when both sides are positive and the pixel buffer holds exactly width x height pixels of the layout.
// Encoders and the resampler check this first, so a malformed bitmap is refused instead of read out of bounds.
bool isWellFormedBitmap(const Bitmap& image);
