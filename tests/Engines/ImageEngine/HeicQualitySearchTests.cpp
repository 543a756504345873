#include "Engines/ImageEngine/BinarySearchQualityTuner.h"

#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/ImageToolHelpers.h"
#include "Platform/Image/LossyQuality.h"

#include <gtest/gtest.h>

#include <limits>

// The system's HEIC search (tiles in parallel, probes stopped once over the budget) against the plainest one:
// whole encodings, one tile at a time, judged after they are finished.
TEST(HeicQualitySearch, ChoosesTheSameQualityAndBytesAsEncodingEveryProbeWholeOneTileAtATime)
{
    const Bitmap image = imagetest::photoLikeBitmap(1200, 700, PixelLayout::rgb8);
    ImageCodecs sequential = ImageCodecs::system();
    sequential.encode = [](const Bitmap& bitmap, UniformType, std::optional<float> quality) -> EncodedImage {
        auto encoding =
            encodeHeicWithin(bitmap, lossyQualityPercent(quality), std::numeric_limits<std::size_t>::max(), 1);
        if (!encoding)
            return std::nullopt;
        return std::move(encoding->bytes);
    };
    sequential.encodeWithin = nullptr;
    sequential.prepareQualityEncoder = nullptr;
    sequential.encoderSetting = nullptr;
    sequential.concurrentEncodes = 1;

    // A budget between the first probe's size and the smallest, so that probes both fit and miss.
    const int64_t budget = 30 * 1024;
    std::vector<float> systemProbes;
    std::vector<float> sequentialProbes;
    const auto bySystem =
        BinarySearchQualityTuner::tuneQuality(image, OutputFormat::heic, budget, ImageCodecs::system(), &systemProbes);
    const auto bySequential =
        BinarySearchQualityTuner::tuneQuality(image, OutputFormat::heic, budget, sequential, &sequentialProbes);
    ASSERT_TRUE(bySystem && bySequential);
    EXPECT_EQ(systemProbes, sequentialProbes);
    EXPECT_EQ(bySystem->quality, bySequential->quality);
    EXPECT_EQ(bySystem->bytes, bySequential->bytes);
    EXPECT_LE(static_cast<int64_t>(bySystem->bytes.size()), budget);
    EXPECT_GT(bySystem->quality, BinarySearchQualityTuner::lowestQuality);
    EXPECT_LT(bySystem->quality, 0.5f) << "the first probe missed";
}
