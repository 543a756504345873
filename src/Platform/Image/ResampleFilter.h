#pragma once

#include <cstdint>
#include <vector>

// The Lanczos-3 weights that resample one axis: for each output pixel, the run of source pixels it reads and how
// much each one counts. Computed once per axis and shared by every row or column.
struct ResampleFilter {
    std::vector<int32_t> first;   // first source pixel of each output pixel
    std::vector<int32_t> count;   // number of source pixels it reads
    std::vector<std::size_t> offset; // where its weights start in `weights`
    std::vector<float> weights;   // normalised to sum to one, so a flat colour stays exactly flat
    int32_t widest = 0;           // the largest count

    // Output pixel i covers source span [i / scale, (i + 1) / scale): the picture is drawn at `scale` times its
    // size from the top-left corner, and a fraction of a pixel beyond outputSize is cut off. When shrinking,
    // the filter widens by 1 / scale so every source pixel contributes (no aliasing).
    static ResampleFilter lanczos3(int32_t sourceSize, int32_t outputSize, double scale);
};
