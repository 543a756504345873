#pragma once

#include "Platform/Image/HeifCodedImage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The layout of a HEIF image grid: tiles of one size, row by row, whose right and bottom edges may reach past the
// picture (readers crop them).
struct HeifGridLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
};

// A HEIF file whose primary image is the grid of `tiles` (row by row, `columns` × `rows` of them, each encoded
// alone at the tile size). The grid carries the tiles' colour and channel-depth properties. Nothing when the
// layout cannot be written (more than 256 tiles a side, tile count not matching).
std::optional<std::vector<uint8_t>> writeHeifGrid(const HeifGridLayout& layout, std::span<const HeifCodedImage> tiles);
