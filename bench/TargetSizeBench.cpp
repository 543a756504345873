// Runs the engine's target-size compression on one photo and prints one line: the wall time, the output's size,
// the encoder quality it settled on and the process's peak memory. The output is written beside a link to the
// photo in a temporary folder and removed afterwards, so the photo's own folder is never touched; given KEEP_AS,
// it is copied there first, so that the outputs of two builds can be compared.
//
// Usage: bench_target_size PHOTO TARGET_KB [jpg|heic|png|tiff|bmp [KEEP_AS]]

#include "Engines/ImageEngine/ImageConverter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every encoding the engine made, so the quality behind the written file can be told.
struct EncodingLog {
    std::mutex mutex;
    std::vector<std::pair<float, std::size_t>> encodings;

    void record(float quality, std::size_t size)
    {
        std::lock_guard lock(mutex);
        encodings.emplace_back(quality, size);
    }

    // The highest quality whose encoding has exactly the written size; negative when none has.
    float qualityOf(std::uintmax_t writtenSize)
    {
        float best = -1;
        for (const auto& [quality, size] : encodings)
            if (size == writtenSize && quality > best)
                best = quality;
        return best;
    }
};

ImageCodecs loggingCodecs(EncodingLog& log)
{
    ImageCodecs codecs = ImageCodecs::system();
    auto encode = codecs.encode;
    codecs.encode = [&log, encode](const Bitmap& image, UniformType type, std::optional<float> quality) {
        auto bytes = encode(image, type, quality);
        if (bytes)
            log.record(quality.value_or(1.0f), bytes->size());
        return bytes;
    };
    auto encodeWithin = codecs.encodeWithin;
    codecs.encodeWithin = [&log, encodeWithin](const Bitmap& image, UniformType type, std::optional<float> quality,
                                               int64_t limit) {
        QualityProbe probe = encodeWithin(image, type, quality, limit);
        if (probe.outcome == QualityProbe::Outcome::fits)
            log.record(quality.value_or(1.0f), probe.bytes.size());
        return probe;
    };
    auto prepare = codecs.prepareQualityEncoder;
    codecs.prepareQualityEncoder = [&log, prepare](const Bitmap& image, UniformType type,
                                                   int64_t budget) -> ImageCodecs::QualityEncoder {
        ImageCodecs::QualityEncoder encoder = prepare ? prepare(image, type, budget) : nullptr;
        if (!encoder)
            return {};
        return [&log, encoder](float quality) {
            QualityProbe probe = encoder(quality);
            if (probe.outcome == QualityProbe::Outcome::fits)
                log.record(quality, probe.bytes.size());
            return probe;
        };
    };
    return codecs;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PHOTO TARGET_KB [jpg|heic|png|tiff|bmp [KEEP_AS]]\n", argv[0]);
        return 2;
    }
    const fs::path photo = fs::absolute(argv[1]);
    const int64_t targetKB = std::strtoll(argv[2], nullptr, 10);
    const std::string formatName = argc > 3 ? argv[3] : "jpg";
    std::optional<OutputFormat> format;
    for (OutputFormat candidate : allCases<OutputFormat>())
        if (fileExtension(candidate) == formatName)
            format = candidate;
    if (!format) {
        std::fprintf(stderr, "unknown format %s\n", formatName.c_str());
        return 2;
    }

    char folderTemplate[] = "/tmp/vemblark-bench-XXXXXX";
    if (!mkdtemp(folderTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = folderTemplate;
    const fs::path source = folder / photo.filename();
    fs::create_symlink(photo, source);

    EncodingLog log;
    const ImageCodecs codecs = loggingCodecs(log);
    const auto start = std::chrono::steady_clock::now();
    ConversionResult result = ImageConverter::convertImage(source, *format, CompressionMode::targetKB, 0, targetKB,
                                                           DimensionScale::original, codecs);
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    int status = 0;
    if (result) {
        const std::uintmax_t bytes = fs::file_size(result.value());
        if (argc > 4)
            fs::copy_file(result.value(), argv[4], fs::copy_options::overwrite_existing);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("engine %s target_kb=%lld wall_ms=%.1f bytes=%ju fits=%s quality=%.4f peak_rss_mb=%.1f\n",
                    photo.filename().c_str(), static_cast<long long>(targetKB), wallMs, bytes,
                    bytes <= static_cast<std::uintmax_t>(ImageConverter::byteBudget(targetKB)) ? "yes" : "no",
                    log.qualityOf(bytes), usage.ru_maxrss / 1024.0);
    } else {
        std::printf("engine %s target_kb=%lld failed: %s\n", photo.filename().c_str(),
                    static_cast<long long>(targetKB), result.error().localizedDescription.c_str());
        status = 1;
    }
    fs::remove_all(folder);
    return status;
}
