#pragma once

#include "Platform/Image/Bitmap.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// One decoder per file format, each turning a whole file held in memory into frame 0, upright.
// They fail (nothing, with the reason in `whyNot`) rather than return a partly decoded picture.
// Beside each, the dimensions that decoding would give, read from the headers alone (nothing when they are
// unreadable); no pixel is decoded.

struct DecodeRequest {
    // Zero for the full picture. Otherwise a decoder that can cheaply decode at a reduced size (JPEG's scaled
    // decode, a stored HEIF thumbnail, RAW's half-size mode) may do so, keeping the longer side at least this long.
    int minimumLongerSide = 0;
};

std::optional<Bitmap> decodeJpeg(std::span<const uint8_t> file, const DecodeRequest& request, std::string* whyNot);
std::optional<ImageDimensions> jpegDimensions(std::span<const uint8_t> file);
std::optional<Bitmap> decodePng(std::span<const uint8_t> file, std::string* whyNot);
std::optional<ImageDimensions> pngDimensions(std::span<const uint8_t> file);
std::optional<Bitmap> decodeWebp(std::span<const uint8_t> file, std::string* whyNot);
std::optional<ImageDimensions> webpDimensions(std::span<const uint8_t> file);
std::optional<Bitmap> decodeHeif(std::span<const uint8_t> file, const DecodeRequest& request, std::string* whyNot);
std::optional<ImageDimensions> heifDimensions(std::span<const uint8_t> file);
std::optional<Bitmap> decodeTiff(std::span<const uint8_t> file, std::string* whyNot);
std::optional<ImageDimensions> tiffDimensions(std::span<const uint8_t> file);
std::optional<Bitmap> decodeBmp(std::span<const uint8_t> file, std::string* whyNot);
std::optional<ImageDimensions> bmpDimensions(std::span<const uint8_t> file);
std::optional<Bitmap> decodeGif(std::span<const uint8_t> file, std::string* whyNot);
std::optional<ImageDimensions> gifDimensions(std::span<const uint8_t> file);
std::optional<Bitmap> decodeRaw(std::span<const uint8_t> file, const DecodeRequest& request, std::string* whyNot);
std::optional<ImageDimensions> rawDimensions(std::span<const uint8_t> file);
