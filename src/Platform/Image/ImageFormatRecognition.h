#pragma once

#include "Platform/Image/ImageSource.h"

#include <cstdint>
#include <optional>
#include <span>

// The format of a file from its first bytes (and, for TIFF-structured files, its directories), never its name.
std::optional<ImageFileFormat> recogniseImageFormat(std::span<const uint8_t> file);
