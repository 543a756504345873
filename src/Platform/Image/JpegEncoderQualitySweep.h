#pragma once

#include "Platform/Image/Bitmap.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Encodes one image as JPEG at many qualities cheaply. The colour conversion, chroma subsampling and discrete
// cosine transform do not depend on the quality, so they are done once, when the sweep is prepared; each
// quality then costs only quantisation and entropy coding, spread over several threads. The files are baseline
// JPEG with 4:2:0 chroma subsampling, the standard quantisation tables scaled by the quality as libjpeg scales
// them, and Huffman tables optimised for each file, like the one-shot JPEG encoder's.
//
// Memory: the transformed image takes as many bytes as an RGB bitmap of the same size.
class JpegEncoderQualitySweep {
public:
    // Nothing when the image is empty, malformed or too large to hold transformed.
    static std::unique_ptr<JpegEncoderQualitySweep> prepare(const Bitmap& image, int threadCount);

    // The file at `quality` (0...1, mapped to 1...100 as for the one-shot encoder). Safe to call from several
    // threads at once.
    std::optional<std::vector<uint8_t>> encode(float quality) const;

    // As `encode`, but stops once the file is certain to exceed `sizeLimit` bytes: its size is known from the
    // symbol statistics before any bit is written, and byte stuffing only adds to it. Such a file comes back as
    // `overLimit` without bytes; a file that comes back with bytes may still exceed the limit by its stuffing.
    struct LimitedEncoding {
        bool overLimit = false;
        std::vector<uint8_t> bytes;
    };
    std::optional<LimitedEncoding> encodeWithin(float quality, std::size_t sizeLimit) const;

    ~JpegEncoderQualitySweep();

    // The image after the quality-independent steps; defined and used only by the implementation.
    struct Transformed;

private:
    JpegEncoderQualitySweep() = default;
    std::unique_ptr<Transformed> m_transformed;
};
