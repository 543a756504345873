/*
 * Keeps the wording of the formats reference in compile-time tables and gives it out read-only.
 * The accessors return spans over the tables, so nothing is copied and callers get the rows in
 * table order. The tables are plain text with no link to the codecs themselves, so a change in
 * what can be decoded or encoded needs a matching edit here.
 */
#include "Features/MainWindow/Formats/SupportedFormats.h"

#include <array>

namespace {

// The row count is part of the type: an extra row without raising 11 fails to compile, while a
// missing one leaves a last row of null pointers.
constexpr std::array<FormatRowText, 11> inputFormats{{
    {"JPEG", ".jpg / .jpeg", "photo.fill", "Lossy, universal compatibility"},
    {"PNG", ".png", "photo.on.rectangle", "Lossless, transparency support"},
    {"WebP", ".webp", "globe", "Decode only \u2014 encode coming soon"},
    {"HEIC / HEIF", ".heic / .heif", "apple.logo", "Apple's high-efficiency format"},
    {"TIFF", ".tiff / .tif", "rectangle.stack", "Lossless, print-ready"},
    {"BMP", ".bmp", "square.grid.3x3", "Uncompressed bitmap"},
    {"GIF", ".gif", "play.rectangle", "Static frame extraction"},
    {"RAW \u2014 CR2", ".cr2", "camera.fill", "Canon RAW"},
    {"RAW \u2014 NEF", ".nef", "camera.fill", "Nikon RAW"},
    {"RAW \u2014 ARW", ".arw", "camera.fill", "Sony RAW"},
    {"RAW \u2014 DNG", ".dng", "camera.fill", "Adobe Digital Negative"},
}};

// WebP, GIF and the RAW kinds appear only among the inputs.
constexpr std::array<FormatRowText, 5> outputFormats{{
    {"PNG", ".png", "photo.on.rectangle", "Default \u2014 lossless, best for graphics"},
    {"JPEG", ".jpg", "photo.fill", "Lossy \u2014 smallest file size for photos"},
    {"HEIC", ".heic", "apple.logo", "High efficiency \u2014 great quality/size ratio"},
    {"TIFF", ".tiff", "rectangle.stack", "Lossless \u2014 professional/print use"},
    {"BMP", ".bmp", "square.grid.3x3", "Uncompressed \u2014 legacy compatibility"},
}};

// These describe this build's real codecs: the image layer sits on the system's open-source libraries.
constexpr std::array<EngineFactText, 5> facts{{
    {"Decoder", "libjpeg-turbo, libpng, libtiff, libheif, libwebp, giflib, libraw; own BMP codec"},
    {"Encoder", "libjpeg-turbo, libpng, libtiff, libheif with x265; own BMP codec"},
    {"Quality Tuner", "Binary search algorithm (\u00b12 KB accuracy)"},
    {"PNG Optimizer", "Adaptive resolution scaler on our own resampler"},
    {"Dependencies", "Open-source system codec libraries \u2014 no proprietary frameworks"},
}};

} // namespace

// The tables have static storage, so a caller may keep the span and its strings for the whole run.
std::span<const FormatRowText> supportedInputFormats() { return inputFormats; }
std::span<const FormatRowText> supportedOutputFormats() { return outputFormats; }
std::span<const EngineFactText> engineFacts() { return facts; }

const char* formatsTagline()
{
    // The two adjacent literals join into one string, which is why the first ends in a blank. The
    // library names also stand in the engine facts.
    return "Vemblark reads and writes images with open-source codec libraries (libjpeg-turbo, libpng, libtiff, "
           "libheif with x265, libwebp, giflib, libraw) and its own BMP codec and resampler.";
}
