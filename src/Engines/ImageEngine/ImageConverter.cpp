#include "Engines/ImageEngine/ImageConverter.h"

#include "Engines/ImageEngine/AdaptivePNGScaler.h"
#include "Engines/ImageEngine/BinarySearchQualityTuner.h"
#include "Platform/Files/NewFileWriter.h"
#include "Platform/Files/ReadPermission.h"
#include "Platform/Files/ReadableFile.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

platformfiles::Error engineError(ImageConverterErrorCode code, std::string description)
{
    return {imageConverterErrorDomain, code, std::move(description)};
}

std::string lowercased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The smaller pictures tried when no quality fits, 0.85 down to 0.05, as a running subtraction makes them.
std::vector<double> fallbackScales()
{
    std::vector<double> scales;
    for (double scale = 0.85; scale >= 0.05; scale -= 0.1)
        scales.push_back(scale);
    return scales;
}

// What a copy of the source may be: its read, write and execute bits (without set-id and sticky bits), as cp gives
// a copy, so a private photo does not become readable by others through its converted copy. They are those of the
// file actually read: another user who can write the folder may point the name at another file in between. The
// umask limits them further when the file is made.
mode_t copyPermissions(const ImageSource& source)
{
    return source.filePermissions() & 0777;
}

// Writes through a destination. The picture is encoded first and the file made only when its content exists, so
// a process killed during a long encoding leaves nothing beside the source.
ConversionResult writeImage(const Bitmap& image, const platformfiles::OpenFolder& folder, const std::string& name,
                            mode_t permissions, OutputFormat format, float quality, const ImageCodecs& codecs)
{
    std::optional<std::vector<uint8_t>> bytes =
        BinarySearchQualityTuner::encodeImageToData(image, format, quality, codecs);
    if (!bytes)
        return engineError(imageConverterCannotFinalize, "Failed to finalize image destination.");
    platformfiles::Result<platformfiles::PendingFile> destination
        = platformfiles::PendingFile::create(folder, name, permissions);
    if (!destination)
        return engineError(imageConverterCannotCreateDestination, "Could not create destination at target location");
    // Putting the finished bytes on disk is a file write like any other: its error (full disk, no permission)
    // passes through so the reader is told what actually went wrong.
    return destination.value().commit(*bytes);
}

} // namespace

const std::set<std::string>& ImageConverter::supportedInputExtensions()
{
    static const std::set<std::string> extensions{"jpg", "jpeg", "png", "webp", "heic", "heif", "tiff", "tif",
                                                  "bmp", "gif", "cr2", "nef", "arw", "dng", "raw"};
    return extensions;
}

std::filesystem::path ImageConverter::outputURL(const std::filesystem::path& sourceURL, OutputFormat outputFormat)
{
    const std::string extension(fileExtension(outputFormat));
    std::string sourceExtension = sourceURL.extension().string();
    if (!sourceExtension.empty())
        sourceExtension.erase(0, 1); // the leading dot
    const std::string base = sourceURL.stem().string();
    const std::string name =
        lowercased(sourceExtension) == extension ? base + "_converted." + extension : base + "." + extension;
    return sourceURL.parent_path() / name;
}

int64_t ImageConverter::byteBudget(int64_t targetSizeKB)
{
    constexpr int64_t bytesPerKB = 1024;
    constexpr int64_t largest = std::numeric_limits<int64_t>::max();
    constexpr int64_t smallest = std::numeric_limits<int64_t>::min();
    if (targetSizeKB > largest / bytesPerKB)
        return largest;
    if (targetSizeKB < smallest / bytesPerKB)
        return smallest;
    return targetSizeKB * bytesPerKB;
}

std::optional<Bitmap> ImageConverter::scaleCGImage(const Bitmap& image, DimensionScale dimensionScale,
                                                   const ImageCodecs& codecs)
{
    const double width = image.width;
    const double height = image.height;
    auto capLongerSide = [&](double limit) -> std::optional<Bitmap> {
        const double longer = std::max(width, height);
        if (longer <= limit)
            return std::nullopt;
        const double factor = limit / longer;
        // The longer side is the limit itself: factor × side can land a hair under it in floating point
        // (1920 / 2148 × 2148 is 1919.99...), and truncation would then lose a whole pixel.
        const double newWidth = width == longer ? limit : factor * width;
        const double newHeight = height == longer ? limit : factor * height;
        return AdaptivePNGScaler::resizeCGImage(image, newWidth, newHeight, codecs);
    };
    switch (dimensionScale) {
    case DimensionScale::original:
        return std::nullopt;
    case DimensionScale::max1920:
        return capLongerSide(1920);
    case DimensionScale::max1280:
        return capLongerSide(1280);
    case DimensionScale::half:
        return AdaptivePNGScaler::resizeCGImage(image, width * 0.5, height * 0.5, codecs);
    }
    return std::nullopt;
}

ConversionResult ImageConverter::convertImage(const std::filesystem::path& sourceURL, OutputFormat outputFormat,
                                              CompressionMode mode, float quality, int64_t targetSizeKB,
                                              DimensionScale dimensionScale, const ImageCodecs& codecs)
{
    const std::filesystem::path output = outputURL(sourceURL, outputFormat);
    const std::string outputName = output.filename().string();
    const std::string fileName = sourceURL.filename().string();
    // The copy is written into the folder that the source was found in, held open since the links on its way were
    // checked: another user who re-points one of them meanwhile cannot send the copy into a folder of theirs.
    const platformfiles::ReadableFile file = platformfiles::ReadableFile::open(sourceURL);

    std::optional<Bitmap> image;
    mode_t permissions = 0;
    {
        std::unique_ptr<ImageSource> source = codecs.openSource(file);
        if (!source) {
            // A picture the user may not read, or a link that is not followed, is told as such, not as a file that
            // holds no image.
            if (std::optional<platformfiles::Error> refused = platformfiles::readPermissionError(file))
                return *refused;
            return engineError(imageConverterCannotRead, "Failed to read image at " + fileName);
        }
        permissions = copyPermissions(*source);
        image = source->decodeFirstImage();
        if (!image)
            return engineError(imageConverterCannotDecode, "Could not decode image pixels from " + fileName);
    }
    const platformfiles::OpenFolder* folder = file.folder();
    // Only codecs that read the picture from elsewhere (the tests' stand-ins) get here without its folder.
    if (!folder)
        return platformfiles::fileWriteError(file.openError(), output);
    // A folder that takes no new file is told before any time goes into redrawing and encoding, with the file
    // system's reason.
    if (std::optional<platformfiles::Error> refused = platformfiles::checkFolderTakesNewFile(*folder, outputName))
        return *refused;

    if (std::optional<Bitmap> capped = scaleCGImage(*image, dimensionScale, codecs))
        image = std::move(capped);

    const int64_t budget = byteBudget(targetSizeKB);

    if (mode == CompressionMode::quality)
        return writeImage(*image, *folder, outputName, permissions, outputFormat, quality, codecs);

    if (outputFormat == OutputFormat::png) {
        if (std::optional<std::vector<uint8_t>> bytes = AdaptivePNGScaler::scalePNG(*image, budget, codecs))
            return platformfiles::writeNewFile(*folder, outputName, *bytes, permissions);
        return writeImage(*image, *folder, outputName, permissions, outputFormat, 1.0f, codecs);
    }

    if (std::optional<TunedEncoding> tuned = BinarySearchQualityTuner::tuneQuality(*image, outputFormat, budget, codecs))
        return platformfiles::writeNewFile(*folder, outputName, tuned->bytes, permissions);

    for (double scale : fallbackScales()) {
        std::optional<Bitmap> redrawn =
            AdaptivePNGScaler::resizeCGImage(*image, scale * image->width, scale * image->height, codecs);
        if (!redrawn)
            continue;
        QualityProbe probe =
            BinarySearchQualityTuner::encodeWithinBudget(*redrawn, outputFormat, fallbackScaleQuality, budget, codecs);
        if (probe.outcome == QualityProbe::Outcome::fits)
            return platformfiles::writeNewFile(*folder, outputName, probe.bytes, permissions);
    }
    // Nothing fits: the full-size picture at the lowest quality, over the budget, is the best that can be done.
    return writeImage(*image, *folder, outputName, permissions, outputFormat, lastResortQuality, codecs);
}

ConversionResult ImageConverter::convertFormat(const std::filesystem::path& sourceURL, OutputFormat outputFormat,
                                               DimensionScale dimensionScale, const ImageCodecs& codecs)
{
    return convertImage(sourceURL, outputFormat, CompressionMode::quality, formatConversionQuality(outputFormat), 0,
                        dimensionScale, codecs);
}

float ImageConverter::formatConversionQuality(OutputFormat outputFormat)
{
    const bool keepsEveryDetail = outputFormat == OutputFormat::png || outputFormat == OutputFormat::tiff;
    return keepsEveryDetail ? 1.0f : 0.95f;
}
