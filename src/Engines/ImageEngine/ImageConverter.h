#pragma once

#include "Engines/ImageEngine/ImageCodecs.h"
#include "Models/ConversionOptions.h"
#include "Platform/Files/FileError.h"
#include "Platform/Files/Result.h"
#include "Platform/Image/Bitmap.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

// The domain and codes of the engine's own errors.
inline constexpr const char* imageConverterErrorDomain = "Vemblark";
enum ImageConverterErrorCode : int64_t {
    imageConverterCannotRead = 1,
    imageConverterCannotDecode = 2,
    imageConverterCannotCreateDestination = 3,
    imageConverterCannotFinalize = 4,
};

// The output file's path, or why there is none.
using ConversionResult = platformfiles::Result<std::filesystem::path>;

// Turns one image file into one new image file beside it: decodes the first image, caps its dimensions, and
// writes it in the chosen format at a given quality or within a target size. Stateless and re-entrant; every
// failure comes back as a value. An existing file is never replaced: when the output name is taken, the next
// free one ("photo 2.jpg", ...) is used, and a failed conversion leaves no file behind.
struct ImageConverter {
    // The input file extensions the application offers. No operation consults it: every file is attempted and
    // whether it decodes is the decoders' answer.
    static const std::set<std::string>& supportedInputExtensions();

    static ConversionResult convertImage(const std::filesystem::path& sourceURL, OutputFormat outputFormat,
                                         CompressionMode mode, float quality, int64_t targetSizeKB,
                                         DimensionScale dimensionScale,
                                         const ImageCodecs& codecs = ImageCodecs::system());

    // A plain format conversion: quality mode at formatConversionQuality(), no size target.
    static ConversionResult convertFormat(const std::filesystem::path& sourceURL, OutputFormat outputFormat,
                                          DimensionScale dimensionScale,
                                          const ImageCodecs& codecs = ImageCodecs::system());

    // The fixed quality of a plain format conversion: 1.0 for PNG and TIFF, 0.95 for JPG, HEIC and BMP.
    static float formatConversionQuality(OutputFormat outputFormat);

    // The preferred output path: beside the source, named after its base name plus the format's extension, or
    // plus "_converted" when the source already has that extension.
    static std::filesystem::path outputURL(const std::filesystem::path& sourceURL, OutputFormat outputFormat);

    // The image brought within `dimensionScale`; nothing when no cap applies or the redraw failed.
    static std::optional<Bitmap> scaleCGImage(const Bitmap& image, DimensionScale dimensionScale,
                                              const ImageCodecs& codecs = ImageCodecs::system());

    // targetSizeKB kilobytes of 1024 bytes. A product beyond 64 bits saturates: a target too large to count in
    // bytes is met by any encoding (no limit), one too far below zero by none (as any negative target).
    static int64_t byteBudget(int64_t targetSizeKB);

    // The quality of the last resort when no smaller picture fits, and of the smaller pictures themselves.
    static constexpr float fallbackScaleQuality = 0.2f;
    static constexpr float lastResortQuality = 0.1f;
};
