#pragma once

#include "Engines/ImageEngine/ImageCodecs.h"

#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

// A picture of the given size without pixels: the fakes below only look at sizes.
inline Bitmap blankBitmap(int width, int height)
{
    Bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    return bitmap;
}

// Hands out a fixed decoded picture, or refuses to decode.
class FakeImageSource : public ImageSource {
public:
    explicit FakeImageSource(std::optional<Bitmap> image) : m_image(std::move(image)) {}
    ImageFileFormat format() const override { return ImageFileFormat::png; }
    mode_t filePermissions() const override { return 0644; }
    std::optional<Bitmap> decodeFirstImage(std::string* = nullptr) const override { return m_image; }
    std::optional<ImageDimensions> uprightDimensions() const override
    {
        if (!m_image)
            return std::nullopt;
        return ImageDimensions{m_image->width, m_image->height};
    }
    std::optional<Bitmap> decodeThumbnail(int) const override { return m_image; }

private:
    std::optional<Bitmap> m_image;
};

// Codecs whose encoder answers with a scripted size and which remember every call.
struct FakeCodecs {
    struct EncodeCall {
        int width;
        int height;
        UniformType type;
        std::optional<float> quality;
    };
    struct ResampleCall {
        double width;
        double height;
    };

    // The size of an encoding, or nothing for a failed one. Receives the call's index (0 for the first).
    std::function<std::optional<std::size_t>(const EncodeCall&, int callIndex)> encodedSize =
        [](const EncodeCall&, int) { return std::optional<std::size_t>(100); };
    std::function<bool(const ResampleCall&)> resampleRefuses = [](const ResampleCall&) { return false; };
    std::optional<Bitmap> decodedImage = blankBitmap(64, 48);
    bool sourceOpens = true;
    // Whether the codecs offer encodings that stop once over a size limit; those over it come without bytes.
    bool stopsEarly = false;

    std::vector<EncodeCall> encodeCalls;
    std::vector<ResampleCall> resampleCalls;
    int openCalls = 0;
    std::mutex mutex;

    // Encodings are filled with the encoded picture's width, so a test can tell which picture was written.
    ImageCodecs codecs(int concurrentEncodes = 1)
    {
        ImageCodecs result;
        result.concurrentEncodes = concurrentEncodes;
        result.openSource = [this](const platformfiles::ReadableFile&) -> std::unique_ptr<ImageSource> {
            std::lock_guard lock(mutex);
            ++openCalls;
            if (!sourceOpens)
                return nullptr;
            return std::make_unique<FakeImageSource>(decodedImage);
        };
        result.encode = [this](const Bitmap& image, UniformType type,
                               std::optional<float> quality) -> std::optional<std::vector<uint8_t>> {
            std::lock_guard lock(mutex);
            EncodeCall call{image.width, image.height, type, quality};
            encodeCalls.push_back(call);
            std::optional<std::size_t> size = encodedSize(call, static_cast<int>(encodeCalls.size()) - 1);
            if (!size)
                return std::nullopt;
            return std::vector<uint8_t>(*size, static_cast<uint8_t>(image.width));
        };
        if (stopsEarly) {
            auto encode = result.encode;
            result.encodeWithin = [encode](const Bitmap& image, UniformType type, std::optional<float> quality,
                                           int64_t limit) -> QualityProbe {
                std::optional<std::vector<uint8_t>> bytes = encode(image, type, quality);
                if (!bytes)
                    return {QualityProbe::Outcome::failed, {}};
                if (static_cast<int64_t>(bytes->size()) > limit)
                    return {QualityProbe::Outcome::tooLarge, {}};
                return {QualityProbe::Outcome::fits, std::move(*bytes)};
            };
        }
        result.resample = [this](const Bitmap&, double width, double height) -> std::optional<Bitmap> {
            std::lock_guard lock(mutex);
            ResampleCall call{width, height};
            resampleCalls.push_back(call);
            if (resampleRefuses(call))
                return std::nullopt;
            return blankBitmap(static_cast<int>(std::trunc(width)), static_cast<int>(std::trunc(height)));
        };
        return result;
    }

    std::vector<float> encodedQualities()
    {
        std::vector<float> qualities;
        for (const EncodeCall& call : encodeCalls)
            qualities.push_back(call.quality.value_or(-1));
        return qualities;
    }
};
