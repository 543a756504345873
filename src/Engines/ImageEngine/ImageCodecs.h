#pragma once

#include "Platform/Files/ReadableFile.h"
#include "Platform/Image/Bitmap.h"
#include "Platform/Image/ImageSource.h"
#include "Platform/Image/UniformType.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The answer to one probe of the quality search: whether the encoding fits the byte budget, and its bytes when
// it does (an encoding over the budget is never used, so an encoder that can tell without finishing it may
// leave them out).
struct QualityProbe {
    enum class Outcome { fits, tooLarge, failed };
    Outcome outcome = Outcome::failed;
    std::vector<uint8_t> bytes;
};

// The image operations the engine is built on, gathered so that tests can substitute their own (to count
// encodings and script their sizes) while the application uses the system's codecs.
struct ImageCodecs {
    // Reads an opened file for decoding; nothing when it cannot be read as an image.
    std::function<std::unique_ptr<ImageSource>(const platformfiles::ReadableFile&)> openSource;
    // Encodes into memory; the quality is given only to lossy formats. Must be safe to call from several
    // threads at once: the quality search runs encodings in parallel.
    std::function<std::optional<std::vector<uint8_t>>(const Bitmap&, UniformType, std::optional<float>)> encode;
    // Redraws at a size in pixels (each side truncated toward zero); nothing when refused.
    std::function<std::optional<Bitmap>(const Bitmap&, double, double)> resample;
    // Binds an encoder to one image that is about to be searched for the best quality within a byte budget, for
    // formats that can do the quality-independent work once (JPEG: colour conversion and transform) or learn from
    // one encoding how to settle the next sooner (HEIC: which tiles code largest, and which probe is likely next,
    // to encode it ahead), spread each encoding over the machine's cores themselves, and tell an encoding over the
    // budget before finishing it.
    // Yields an empty function where a format cannot; may itself be empty. The image must outlive the function.
    using QualityEncoder = std::function<QualityProbe(float quality)>;
    std::function<QualityEncoder(const Bitmap&, UniformType, int64_t targetSizeBytes)> prepareQualityEncoder;
    // Encodes into memory and judges the encoding against `sizeLimit` bytes, stopping early where the format can
    // tell that it will exceed it (a tooLarge probe may then come without bytes). May be empty: the engine then
    // encodes whole with `encode`. Safe to call from several threads at once.
    std::function<QualityProbe(const Bitmap&, UniformType, std::optional<float>, int64_t sizeLimit)> encodeWithin;
    // The encoder setting a lossy quality comes to, where distinct qualities make the same file (see
    // lossyEncoderSetting); nothing where every quality counts. The quality search then encodes each setting once.
    // May be empty.
    std::function<std::optional<int>(UniformType, float quality)> encoderSetting;
    // How many encodings (of quality probes or scaled pictures) of one image may run at once; 0 lets the engine
    // choose from the image's size and the machine, 1 encodes strictly one after another.
    int concurrentEncodes = 0;

    // The decoders, encoders and resampler of the image layer.
    static const ImageCodecs& system();

    // The processor cores this process may run on.
    static int usableCores();

    // How many jobs on an image of `imageBytes` may run at once when each needs about `bytesPerJob` of working
    // memory: at most one per usable core, and always at least one.
    static int concurrentJobs(std::size_t imageBytes, std::size_t bytesPerJob);
};
