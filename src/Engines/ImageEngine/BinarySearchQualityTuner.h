#pragma once

#include "Engines/ImageEngine/ImageCodecs.h"
#include "Models/ConversionOptions.h"
#include "Platform/Image/Bitmap.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// An encoding that met a byte budget and the encoder quality that made it.
struct TunedEncoding {
    std::vector<uint8_t> bytes;
    float quality = 0;
};

// Searches the encoder quality for the best encoding that fits a byte budget. The search is a fixed binary
// search of exactly seven probes between 0.05 and 1.0, in 32-bit floating point, so that its result depends
// only on the encoder's sizes. Stateless.
struct BinarySearchQualityTuner {
    static constexpr int probeCount = 7;
    static constexpr float lowestQuality = 0.05f;
    static constexpr float highestQuality = 1.0f;

    // The image encoded in memory; the quality reaches only lossy formats. Nothing when the encoder fails.
    static std::optional<std::vector<uint8_t>> encodeImageToData(const Bitmap& image, OutputFormat format,
                                                                 float quality,
                                                                 const ImageCodecs& codecs = ImageCodecs::system());

    // One encoding judged against a byte budget, through the codecs' prepared encoder where the format has one
    // (it spreads the work over the cores and stops early on an encoding over the budget).
    static QualityProbe encodeWithinBudget(const Bitmap& image, OutputFormat format, float quality,
                                           int64_t targetSizeBytes,
                                           const ImageCodecs& codecs = ImageCodecs::system());

    // The fitting encoding of the highest quality the search reached, or nothing when no probe fitted.
    // When the codecs allow several encodings at once, the next levels of the search are evaluated in parallel,
    // speculatively, keeping only the branch the one-by-one search takes: the result is the same.
    // `takenProbes`, when given, receives the qualities of the seven probes the search decided by.
    static std::optional<TunedEncoding> tuneQuality(const Bitmap& image, OutputFormat outputFormat,
                                                    int64_t targetSizeBytes,
                                                    const ImageCodecs& codecs = ImageCodecs::system(),
                                                    std::vector<float>* takenProbes = nullptr);

    // The qualities the search probes after probing `quality`: when it fits, when it does not. Nothing after its
    // last probe, or for a quality it never probes.
    static std::optional<std::pair<float, float>> followingProbes(float quality);

    // How many encodings of `image` in `format` may run at once: the machine's cores, bounded so that the working
    // memory of parallel encoders stays within a small multiple of the decoded image.
    static int automaticConcurrentEncodes(const Bitmap& image, OutputFormat format);
};

// The state of one quality search between probes; the one rule shared by the one-by-one and the speculative
// search.
struct QualitySearchState {
    float lower = BinarySearchQualityTuner::lowestQuality;
    float upper = BinarySearchQualityTuner::highestQuality;

    // The quality of the next probe, computed in 32-bit floating point.
    float nextQuality() const { return (upper + lower) * 0.5f; }

    using Outcome = QualityProbe::Outcome;
    // The probe of a finished encoding (or of a failed one).
    static QualityProbe probeOf(std::optional<std::vector<uint8_t>> encoding, int64_t targetSizeBytes);

    // Moves the bounds after a probe at `quality`: a fit raises the lower bound, a miss lowers the upper one,
    // and a failed encoding changes nothing, so the next probe tries the same quality again.
    void apply(Outcome outcome, float quality);
};
