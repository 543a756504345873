/*
 * Checks that HeicQualitySweep, which may encode other qualities ahead of being asked, returns
 * what a separate encoding at the same quality and size limit gives. EncodingsAlone supplies those
 * reference encodings and keeps them, and expectSame compares the two. One test asks in sequence
 * under different guesses about what comes next; the other asks from several threads at once.
 */
#include "Platform/Image/HeicQualitySweep.h"

#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/LossyQuality.h"

#include "ImageToolHelpers.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

// Four tiles of 800 × 96 pixels: a grid, yet quick to encode.
const Bitmap strip = imagetest::photoLikeBitmap(3200, 96, PixelLayout::rgb8);

// Encodings alone, one tile at a time, by quality percent.
class EncodingsAlone {
public:
    explicit EncodingsAlone(std::size_t sizeLimit)
        : m_sizeLimit(sizeLimit)
    {
    }

    // Qualities that round to the same percent share one encoding. The returned reference stays
    // valid as more are added, because std::map doesn't move its elements.
    const LimitedEncoding& at(float quality)
    {
        const int percent = lossyQualityPercent(quality);
        auto found = m_encodings.find(percent);
        if (found == m_encodings.end()) {
            std::optional<LimitedEncoding> encoding = encodeHeicWithin(strip, percent, m_sizeLimit, 1);
            // ASSERT_TRUE can't be used in a function that returns a value, so a failed encoding
            // is reported here and stored as an empty one.
            EXPECT_TRUE(encoding) << "quality " << percent;
            found = m_encodings.emplace(percent, encoding.value_or(LimitedEncoding{})).first;
        }
        return found->second;
    }

private:
    std::size_t m_sizeLimit;
    std::map<int, LimitedEncoding> m_encodings;
};

void expectSame(const std::optional<LimitedEncoding>& encoding, const LimitedEncoding& alone, float quality)
{
    ASSERT_TRUE(encoding) << "quality " << quality;
    EXPECT_EQ(encoding->overLimit, alone.overLimit) << "quality " << quality;
    // Bytes are compared only for encodings that fit; over the limit, the verdict alone has to
    // agree.
    if (!alone.overLimit) {
        EXPECT_EQ(encoding->bytes, alone.bytes) << "quality " << quality;
    }
}

} // namespace

// The qualities a search asks for, with followers that tell it right, the wrong way round, or somewhere else
// altogether: what is encoded ahead never changes an encoding.
TEST(HeicQualitySweep, GivesEachEncodingTheBytesOfEncodingItAloneWhateverWasEncodedAhead)
{
    const std::size_t sizeLimit = 10000;
    EncodingsAlone alone(sizeLimit);
    // A path down the search's tree: 52 %, 29 %, 41 %, 35 %, 32 %, 30 %.
    const std::vector<float> asked{0.525f, 0.2875f, 0.40625f, 0.346875f, 0.3171875f, 0.30234375f};
    // Gives the higher guess first, then the lower. From 0.525 these are 0.7625 and 0.2875, and
    // 0.2875 is indeed asked next. From 0.2875 they are 0.64375 and 0.16875, while 0.40625 is
    // asked, so misses are covered too.
    const auto halfwayTo = [](float quality) {
        return std::optional(std::pair{(quality + 1.0f) / 2, (quality + 0.05f) / 2});
    };
    const std::vector<HeicQualitySweep::Followers> followers{
        halfwayTo,
        [&](float quality) {
            const auto right = halfwayTo(quality);
            return std::optional(std::pair{right->second, right->first});
        },
        [](float) { return std::optional(std::pair{0.9f, 0.1f}); },
        {},
    };
    int fitting = 0;
    for (const HeicQualitySweep::Followers& following : followers) {
        // A new sweep for each kind of follower keeps encodings made under one from serving
        // another.
        HeicQualitySweep sweep(strip, sizeLimit, following, 3);
        for (float quality : asked) {
            expectSame(sweep.encodeWithin(quality), alone.at(quality), quality);
            fitting += alone.at(quality).overLimit ? 0 : 1;
        }
    }
    // Six qualities under four followers make 24 results. Between 1 and 23 of them must fit, so
    // both verdicts are really exercised.
    EXPECT_GT(fitting, 0);
    EXPECT_LT(fitting, static_cast<int>(asked.size() * followers.size())) << "some encodings should be over";
}

TEST(HeicQualitySweep, ServesSeveralCallersAtOnce)
{
    const std::size_t sizeLimit = 10000;
    EncodingsAlone alone(sizeLimit);
    const std::vector<float> asked{0.2f, 0.45f, 0.7f};
    for (float quality : asked) {
        alone.at(quality);
    }
    HeicQualitySweep sweep(strip, sizeLimit, {}, 2);
    // Sized before the threads start, so each caller writes only its own element and needs no
    // lock.
    std::vector<std::optional<LimitedEncoding>> encodings(asked.size());
    std::vector<std::thread> callers;
    for (std::size_t caller = 0; caller < asked.size(); ++caller) {
        callers.emplace_back([&, caller] { encodings[caller] = sweep.encodeWithin(asked[caller]); });
    }
    // Every thread must be joined before its result is read below.
    for (std::thread& caller : callers) {
        caller.join();
    }
    for (std::size_t caller = 0; caller < asked.size(); ++caller) {
        expectSame(encodings[caller], alone.at(asked[caller]), asked[caller]);
    }
}
