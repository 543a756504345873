#pragma once

#include "Platform/Image/Bitmap.h"
#include "Platform/Image/JpegChromaSampling.h"
#include "Platform/Image/LimitedEncoding.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

// Encodes one image as JPEG at many qualities cheaply. The colour conversion, chroma subsampling and discrete
// cosine transform do not depend on the quality, so for 4:2:0 they are done once, when a quality first needs it;
// each quality then costs only quantisation and entropy coding, spread over several threads. Full chroma, used
// only from quality 0.9 on, is transformed anew for each encoding rather than kept, all but its luma, which is the
// same at both samplings and taken from the 4:2:0 transform once that exists. The files are baseline JPEG with the
// chroma sampling the quality calls for (chromaSamplingFor), the standard quantisation tables scaled by the
// quality as libjpeg scales them, and Huffman tables optimised for each file, like the one-shot JPEG encoder's.
//
// Memory: the image transformed for 4:2:0 takes as many bytes as an RGB bitmap of the same size.
class JpegEncoderQualitySweep {
public:
    // Nothing when the image is empty, malformed or too large for JPEG. `image` must outlive the sweep.
    static std::unique_ptr<JpegEncoderQualitySweep> prepare(const Bitmap& image, int threadCount);

    // The file at `quality` (0...1, mapped to 1...100 as for the one-shot encoder). Safe to call from several
    // threads at once.
    std::optional<std::vector<uint8_t>> encode(float quality) const;

    // As `encode`, but stops once the file is certain to exceed `sizeLimit` bytes: its size is known from the
    // symbol statistics before any bit is written, and byte stuffing only adds to it. Such a file comes back as
    // `overLimit` without bytes; a file that comes back with bytes may still exceed the limit by its stuffing.
    using LimitedEncoding = ::LimitedEncoding;
    std::optional<LimitedEncoding> encodeWithin(float quality, std::size_t sizeLimit) const;

    ~JpegEncoderQualitySweep();

    // The image after the quality-independent steps; defined and used only by the implementation.
    struct Transformed;

private:
    JpegEncoderQualitySweep() = default;
    // The image transformed for `sampling`, made on first use; nothing when memory ran out.
    const Transformed* transformed(ChromaSampling sampling) const;

    const Bitmap* m_image = nullptr;
    int m_threadCount = 1;
    struct LazyTransform {
        std::once_flag once;
        std::unique_ptr<Transformed> transformed;
    };
    mutable std::array<LazyTransform, 2> m_transforms; // by ChromaSampling
    // The picture transformed for 4:2:0, once it is.
    mutable std::atomic<const Transformed*> m_stored{nullptr};
};
