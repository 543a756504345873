#include "Engines/ImageEngine/BinarySearchQualityTuner.h"

#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/ImageToolHelpers.h"
#include "Platform/Image/LossyQuality.h"

#include <gtest/gtest.h>

#include <limits>

struct SearchedPicture {
    int width;
    int height;
    // A budget between the first probe's size and the smallest, so that probes both fit and miss.
    int64_t budget;
};

class HeicQualitySearch : public testing::TestWithParam<SearchedPicture> {};

// The system's HEIC search (tiles in parallel, the largest expected first, probes stopped once over the budget)
// against the plainest one: whole encodings, one tile at a time in order, judged after they are finished.
TEST_P(HeicQualitySearch, ChoosesTheSameQualityAndBytesAsEncodingEveryProbeWholeOneTileAtATime)
{
    const Bitmap image = imagetest::photoLikeBitmap(GetParam().width, GetParam().height, PixelLayout::rgb8);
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

    const int64_t budget = GetParam().budget;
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

// Two tiles; four in a row, where several are under way when a probe's outcome is settled.
INSTANTIATE_TEST_SUITE_P(Grids, HeicQualitySearch,
                         testing::Values(SearchedPicture{1200, 700, 30 * 1024}, SearchedPicture{3100, 400, 45 * 1024}));
