#pragma once

#include "Platform/Image/JpegEncoderHuffman.h"
#include "Platform/Image/JpegEncoderTransform.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace jpegencoder {

// An ICC profile is stored in APP2 markers of at most this many bytes each, and in at most 255 of them.
inline constexpr std::size_t iccBytesPerMarker = 65519;
inline constexpr std::size_t largestIccProfile = 255 * iccBytesPerMarker;

// Appends the markers of a baseline JPEG file up to its entropy-coded data: JFIF, the ICC profile in as many APP2
// markers as it needs, the two quantisation tables, the frame of three components
// with the given chroma sampling, the four Huffman tables and the scan header.
void writeJpegHeaders(std::vector<uint8_t>& out, int width, int height, ChromaSampling sampling,
                      std::span<const uint8_t> iccProfile,
                      const QuantisationTables& tables, const std::array<HuffmanCode, slotCount>& codes);

} // namespace jpegencoder
