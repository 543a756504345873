/*
 * Checks how a picture is shrunk until its PNG encoding fits a byte budget, with fake codecs that
 * record the calls and make up the sizes. The full size is tried first, then 17 falling scales,
 * and the first encoding within the budget wins; if none fits, the smallest scaled encoding is the
 * answer. The fake fills an encoding with its picture's width, so the first byte tells which
 * picture was chosen. The last two tests take the one-by-one loop as their reference and hold
 * parallel and early-stopping encoders to its answers.
 */
#include "Engines/ImageEngine/AdaptivePNGScaler.h"

#include "FakeCodecs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using EncodeCall = FakeCodecs::EncodeCall;
using ResampleCall = FakeCodecs::ResampleCall;

// Lists widths in the order of the attempts, the full size first; an attempt that failed to encode
// is listed too.
std::vector<int> encodedWidths(const FakeCodecs& fake)
{
    std::vector<int> widths;
    for (const auto& call : fake.encodeCalls)
        widths.push_back(call.width);
    return widths;
}

} // namespace

TEST(AdaptivePNGScaler, HasSeventeenScalesFromNinetyToTenPercent)
{
    const std::vector<double> scales = AdaptivePNGScaler::scales();
    // From 0.9 to 0.1 in steps of 0.05 is 16 steps, so 17 values. Fatal, because front and back
    // need a non-empty list.
    ASSERT_EQ(scales.size(), 17u);
    EXPECT_DOUBLE_EQ(scales.front(), 0.9);
    EXPECT_NEAR(scales.back(), 0.1, 1e-12);
    // Compared with a tolerance, since repeated subtraction of 0.05 gathers rounding errors.
    for (std::size_t i = 1; i < scales.size(); ++i)
        EXPECT_NEAR(scales[i - 1] - scales[i], 0.05, 1e-12);
}

TEST(AdaptivePNGScaler, ReturnsTheFullSizeEncodingWithoutRedrawingWhenItFits)
{
    FakeCodecs fake;
    // Exactly the budget of 500: the limit is inclusive.
    fake.encodedSize = [](const EncodeCall&, int) { return std::optional<std::size_t>(500); };
    auto result = AdaptivePNGScaler::scalePNG(blankBitmap(200, 100), 500, fake.codecs());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 500u);
    EXPECT_EQ(fake.encodeCalls.size(), 1u);
    EXPECT_TRUE(fake.resampleCalls.empty());
    EXPECT_EQ(fake.encodeCalls[0].type, UniformType::png);
    // PNG is lossless, so no quality is passed on.
    EXPECT_FALSE(fake.encodeCalls[0].quality.has_value());
}

TEST(AdaptivePNGScaler, ReturnsTheFirstScaleThatFits)
{
    FakeCodecs fake;
    // Size in bytes equals the picture's width: 200 at full size, 180 at 0.9, 170 at 0.85, 160 at 0.8...
    fake.encodedSize = [](const EncodeCall& call, int) { return std::optional<std::size_t>(call.width); };
    // With 165 bytes allowed, 200, 180 and 170 are too large and 160 fits. The list of widths
    // below also proves that no smaller scale is tried after the first fit.
    auto result = AdaptivePNGScaler::scalePNG(blankBitmap(200, 100), 165, fake.codecs());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 160u);
    EXPECT_EQ(encodedWidths(fake), (std::vector<int>{200, 180, 170, 160}));
}

TEST(AdaptivePNGScaler, RedrawsATwentyPixelImageNoNarrowerThanSixteenPixels)
{
    FakeCodecs fake;
    fake.encodedSize = [](const EncodeCall&, int) { return std::optional<std::size_t>(1000); };
    (void)AdaptivePNGScaler::scalePNG(blankBitmap(20, 300), 10, fake.codecs());
    // One redraw for each scale, even where the minimum width makes neighbouring pictures equally
    // wide.
    ASSERT_EQ(fake.resampleCalls.size(), 17u);
    std::vector<int> widths;
    for (const ResampleCall& call : fake.resampleCalls)
        widths.push_back(static_cast<int>(call.width));
    // 20 pixels give 18, 17 and 16; from scale 0.75 on the result would be 15 or less and is
    // raised to 16.
    EXPECT_EQ(widths, (std::vector<int>{18, 17, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}));
    // The minimum holds for each side by itself: the height still falls to 300 × 0.1 = 30, so the
    // proportions change.
    EXPECT_NEAR(fake.resampleCalls.back().height, 30.0, 1e-9);
}

TEST(AdaptivePNGScaler, DrawsASideUnderSixteenPixelsLargerOnThatSide)
{
    FakeCodecs fake;
    fake.encodedSize = [](const EncodeCall&, int) { return std::optional<std::size_t>(1000); };
    (void)AdaptivePNGScaler::scalePNG(blankBitmap(8, 400), 10, fake.codecs());
    ASSERT_FALSE(fake.resampleCalls.empty());
    // 8 pixels at 0.9 would be about 7, so the width is raised to 16, twice that of the source, at
    // every scale.
    for (const ResampleCall& call : fake.resampleCalls)
        EXPECT_EQ(call.width, 16.0);
}

TEST(AdaptivePNGScaler, YieldsTheSmallestScaledEncodingAndNeverTheFullSizeWhenNothingFits)
{
    FakeCodecs fake;
    // The full-size encoding is the smallest of all, but does not fit.
    fake.encodedSize = [](const EncodeCall& call, int) {
        return std::optional<std::size_t>(call.width == 200 ? 50 : 1000 + call.width);
    };
    // A budget of 40 rules out even the 50 bytes of the full size. The scaled ones take 1000 plus
    // their width, so the narrowest wins.
    auto result = AdaptivePNGScaler::scalePNG(blankBitmap(200, 100), 40, fake.codecs());
    ASSERT_TRUE(result.has_value());
    // The running scale reaches 0.0999...98, and 200 times it truncates to 19 pixels.
    EXPECT_EQ(result->size(), 1019u) << "the encoding at scale 0.10";
    // The full size and 17 scales: nothing fits, so none may be left out.
    EXPECT_EQ(fake.encodeCalls.size(), 18u);
}

TEST(AdaptivePNGScaler, KeepsTheEarlierLargerScaleOnEqualSizes)
{
    FakeCodecs fake;
    // The scaled pictures at least 100 wide tie at 800 bytes, and the narrower ones are larger. A
    // later encoding must be strictly smaller to replace the best so far, so the first of the tie
    // stays.
    fake.encodedSize = [](const EncodeCall& call, int) {
        return std::optional<std::size_t>(call.width >= 100 ? 800 : 900);
    };
    auto result = AdaptivePNGScaler::scalePNG(blankBitmap(200, 100), 10, fake.codecs());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 800u);
    EXPECT_EQ(result->front(), 180) << "filled with the width of the scale-0.90 picture";
}

TEST(AdaptivePNGScaler, SkipsScalesWhoseRedrawOrEncodingFails)
{
    FakeCodecs fake;
    fake.resampleRefuses = [](const ResampleCall& call) { return call.width > 150; }; // 0.90, 0.85 and 0.80
    // The running scale 0.7499...99 gives 149 pixels, 0.6999...98 gives 139.
    fake.encodedSize = [](const EncodeCall& call, int) -> std::optional<std::size_t> {
        if (call.width == 149)
            return std::nullopt;
        return call.width;
    };
    // Widths 180, 170 and 160 are refused at the redraw, 149 fails to encode, and 139 is within
    // 145. A failed scale is passed over and does not end the search.
    auto result = AdaptivePNGScaler::scalePNG(blankBitmap(200, 100), 145, fake.codecs());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 139u);
    // A refused redraw leaves nothing to encode, so those three widths are absent.
    EXPECT_EQ(encodedWidths(fake), (std::vector<int>{200, 149, 139}));
}

TEST(AdaptivePNGScaler, YieldsNothingWhenNoScaleProducesAnEncoding)
{
    FakeCodecs fake;
    // The full size does encode, to 1000 bytes against a budget of 10, yet it is not handed back
    // as a last resort.
    fake.resampleRefuses = [](const ResampleCall&) { return true; };
    fake.encodedSize = [](const EncodeCall&, int) { return std::optional<std::size_t>(1000); };
    EXPECT_FALSE(AdaptivePNGScaler::scalePNG(blankBitmap(200, 100), 10, fake.codecs()).has_value());
    EXPECT_EQ(fake.resampleCalls.size(), 17u);

    FakeCodecs failing;
    failing.encodedSize = [](const EncodeCall&, int) { return std::optional<std::size_t>(); };
    EXPECT_FALSE(AdaptivePNGScaler::scalePNG(blankBitmap(200, 100), 10, failing.codecs()).has_value());
    // A failed full-size encoding does not end the search: the 17 scales are still tried.
    EXPECT_EQ(failing.encodeCalls.size(), 18u);
}

TEST(AdaptivePNGScaler, ParallelScalesDecideExactlyAsTheOneByOneLoop)
{
    // Sizes fixed by the picture's width, with failures and plateaus, against several budgets.
    auto sizeOf = [](const EncodeCall& call) -> std::optional<std::size_t> {
        if (call.width % 7 == 3)
            return std::nullopt;
        // Not monotonic: widths 180, 170 and 160 give 2260, 2740 and 2320 bytes, so a smaller
        // picture can have the larger encoding.
        return 1000 + (call.width * 37) % 900 + (call.width / 10) * 50;
    };
    // Sizes start at 1000, so 0 forces the choice of the smallest, while 100000 accepts the full
    // size at once.
    for (int64_t budget : {0, 1500, 1800, 2100, 2400, 100000}) {
        FakeCodecs sequential;
        sequential.encodedSize = [&](const EncodeCall& call, int) { return sizeOf(call); };
        // One encoding at a time gives the reference answer.
        const auto expected = AdaptivePNGScaler::scalePNG(blankBitmap(200, 120), budget, sequential.codecs(1));
        for (int concurrency : {2, 3, 8}) {
            FakeCodecs parallel;
            parallel.encodedSize = [&](const EncodeCall& call, int) { return sizeOf(call); };
            const auto actual = AdaptivePNGScaler::scalePNG(blankBitmap(200, 120), budget, parallel.codecs(concurrency));
            // Compares the whole results, so the same bytes are required, or no result on both
            // sides. Which parallel encoding finishes first must not matter.
            EXPECT_EQ(actual, expected) << "budget " << budget << ", " << concurrency << " at once";
        }
    }
}

// Encodings that stop early change the order in which pictures are tried, never the answer.
TEST(AdaptivePNGScaler, EncodingsThatStopOverALimitDecideExactlyAsThePlainLoop)
{
    using SizeRule = std::function<std::optional<std::size_t>(const EncodeCall&)>;
    // Each rule fixes the size by width alone, so both runs see the same sizes in whatever order
    // they try the pictures.
    const std::vector<std::pair<std::string, SizeRule>> rules = {
        {"falling with the scale", [](const EncodeCall& call) { return std::optional<std::size_t>(call.width * 10); }},
        {"bumpy, with failures and plateaus",
         [](const EncodeCall& call) -> std::optional<std::size_t> {
             if (call.width % 7 == 3)
                 return std::nullopt;
             return 1000 + (call.width * 37) % 900 + (call.width / 10) * 50;
         }},
        {"equal at every scale", [](const EncodeCall&) { return std::optional<std::size_t>(700); }},
        {"the smallest picture failing",
         [](const EncodeCall& call) -> std::optional<std::size_t> {
             if (call.width == 20)
                 return std::nullopt;
             return call.width * 10;
         }},
        {"the smallest picture larger than some above",
         [](const EncodeCall& call) -> std::optional<std::size_t> { return call.width == 20 ? 5000 : call.width * 10; }},
    };
    for (const auto& [name, sizeOf] : rules) {
        // 699 and 700 lie on either side of the rule with equal sizes. At 700 the full size fits;
        // at 699 nothing does, and the tie must go to the 0.90 picture. With sizes of ten times
        // the width, 1500 passes over 1600 and takes 1490.
        for (int64_t budget : {-1, 0, 200, 699, 700, 1500, 1800, 2100, 2400, 100000}) {
            FakeCodecs plain;
            plain.encodedSize = [&](const EncodeCall& call, int) { return sizeOf(call); };
            const auto expected = AdaptivePNGScaler::scalePNG(blankBitmap(200, 120), budget, plain.codecs(1));
            FakeCodecs stopping;
            // Lets the fake encoder give up once it passes a limit, which the reference run does
            // not do.
            stopping.stopsEarly = true;
            stopping.encodedSize = [&](const EncodeCall& call, int) { return sizeOf(call); };
            const auto actual = AdaptivePNGScaler::scalePNG(blankBitmap(200, 120), budget, stopping.codecs());
            // Fatal, because the results are dereferenced below.
            ASSERT_EQ(actual.has_value(), expected.has_value()) << name << ", budget " << budget;
            if (expected) {
                EXPECT_EQ(actual->size(), expected->size()) << name << ", budget " << budget;
                // Equal sizes alone would not show which picture won a tie. The widths stay below
                // 256, so one byte tells them apart.
                EXPECT_EQ(actual->front(), expected->front()) << name << ", budget " << budget << ": same picture";
            }
            // Trying pictures in another order may not cost more than the plain loop's worst case,
            // the full size and 17 scales.
            EXPECT_LE(stopping.encodeCalls.size(), 18u);
        }
    }
}
