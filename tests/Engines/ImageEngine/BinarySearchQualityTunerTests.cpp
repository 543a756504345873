/*
 * Drives the quality search with a scripted encoder and checks which qualities it probes, which
 * encoding it keeps and when it gives up. A test sets the fake's size for each call, passes the
 * fake's codecs with a byte budget to the tuner, then reads back the recorded calls and the
 * result. The search halves the range from 0.05 to 1.0: an encoding that fits raises the lower
 * bound, one over the budget lowers the upper bound, and a failed one moves neither, yet each uses
 * up one of seven probes. Later tests hold the faster variants (parallel, prepared, stopping
 * early, one encoding per setting) to the decisions of the plain search.
 */
#include "Engines/ImageEngine/BinarySearchQualityTuner.h"

#include "FakeCodecs.h"
#include "RefusedThreads.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using EncodeCall = FakeCodecs::EncodeCall;

std::optional<std::size_t> sized(std::size_t size) { return size; }

void expectQualitiesNear(const std::vector<float>& actual, const std::vector<float>& expected)
{
    // A mismatch ends only this helper, not the calling test, and keeps the loop below from
    // indexing past a shorter list.
    ASSERT_EQ(actual.size(), expected.size());
    // The tolerance absorbs float rounding only: the smallest step between two different probes is
    // 0.95 / 128, about 0.0074, so a wrong turn of the search still shows.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 0.00006) << "probe " << i;
}

} // namespace

// With each probe too large only the upper bound moves, so the distance to 0.05 halves each time:
// 0.475, 0.2375, and so on down to 0.95 / 128, which gives 0.0574 for the seventh.
TEST(BinarySearchQualityTuner, ProbesDownwardSevenTimesWhenEveryProbeIsTooLarge)
{
    FakeCodecs fake;
    fake.encodedSize = [](const EncodeCall&, int) { return sized(5000); };
    // The budget is one byte below the size, the narrowest miss there is.
    auto result = BinarySearchQualityTuner::tuneQuality(blankBitmap(10, 10), OutputFormat::jpg, 4999, fake.codecs());
    EXPECT_FALSE(result.has_value());
    expectQualitiesNear(fake.encodedQualities(), {0.525f, 0.2875f, 0.16875f, 0.109375f, 0.0796875f, 0.06484375f, 0.057421875f});
}

TEST(BinarySearchQualityTuner, ProbesUpwardAndKeepsTheLastEncodingWhenEveryProbeFits)
{
    FakeCodecs fake;
    // The size carries the call's index, so the length of the result tells which encoding was
    // kept: 106 bytes can only be call 6.
    fake.encodedSize = [](const EncodeCall&, int index) { return sized(100 + index); };
    auto result = BinarySearchQualityTuner::tuneQuality(blankBitmap(10, 10), OutputFormat::heic, 1000, fake.codecs());
    ASSERT_TRUE(result.has_value());
    expectQualitiesNear(fake.encodedQualities(), {0.525f, 0.7625f, 0.88125f, 0.940625f, 0.9703125f, 0.98515625f, 0.992578125f});
    EXPECT_EQ(result->bytes.size(), 106u) << "the seventh probe's encoding";
    EXPECT_NEAR(result->quality, 0.9926f, 0.0001);
    // A midpoint stays below the upper bound, so even when everything fits the search ends at 1 -
    // 0.95 / 128 and full quality is not tried.
    EXPECT_LT(result->quality, 1.0f);
}

// Here the comparison is exact. Bounds kept in double, or a midpoint formed in another way, could
// differ in the last bit, which the tolerance of the other tests would hide.
TEST(BinarySearchQualityTuner, ComputesProbeQualitiesInThirtyTwoBitFloatingPoint)
{
    FakeCodecs fake;
    fake.encodedSize = [](const EncodeCall&, int) { return sized(1); };
    (void)BinarySearchQualityTuner::tuneQuality(blankBitmap(4, 4), OutputFormat::jpg, 10, fake.codecs());
    float lower = 0.05f;
    const float upper = 1.0f;
    // Every encoding fits, so each probe becomes the next lower bound while the upper one stays at
    // 1.0; the loop replays that.
    for (float quality : fake.encodedQualities()) {
        EXPECT_EQ(quality, (upper + lower) * 0.5f);
        lower = quality;
    }
}

// The budget is inclusive: a size equal to it counts as fitting, and one byte more would not.
TEST(BinarySearchQualityTuner, AcceptsAnEncodingExactlyAtTheBudget)
{
    FakeCodecs fake;
    fake.encodedSize = [](const EncodeCall&, int) { return sized(512000); };
    auto result = BinarySearchQualityTuner::tuneQuality(blankBitmap(4, 4), OutputFormat::jpg, 512000, fake.codecs());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->bytes.size(), 512000u);
}

// A failure says nothing about size, so the bounds stay and the next probe asks for the same
// quality again. The repeat is not free: with calls 0 and 3 lost, seven calls reach only five
// different qualities and end at 0.0796875 instead of 0.0574.
TEST(BinarySearchQualityTuner, RepeatsTheSameQualityAfterAnEncoderFailure)
{
    FakeCodecs fake;
    // Calls 0 and 3 fail; the others are too large.
    fake.encodedSize = [](const EncodeCall&, int index) -> std::optional<std::size_t> {
        // Failing by call index rather than by quality lets the repeated attempt at the same
        // quality succeed.
        if (index == 0 || index == 3)
            return std::nullopt;
        return 5000;
    };
    auto result = BinarySearchQualityTuner::tuneQuality(blankBitmap(4, 4), OutputFormat::jpg, 10, fake.codecs());
    EXPECT_FALSE(result.has_value());
    expectQualitiesNear(fake.encodedQualities(), {0.525f, 0.525f, 0.2875f, 0.16875f, 0.16875f, 0.109375f, 0.0796875f});
}

// As the bounds never move, only the probe count ends this search. The budget of 1 MiB plays no
// part, since there is no encoding to compare with it.
TEST(BinarySearchQualityTuner, YieldsNothingAfterSevenFailedEncodings)
{
    FakeCodecs fake;
    fake.encodedSize = [](const EncodeCall&, int) { return std::optional<std::size_t>(); };
    auto result = BinarySearchQualityTuner::tuneQuality(blankBitmap(4, 4), OutputFormat::jpg, 1 << 20, fake.codecs());
    EXPECT_FALSE(result.has_value());
    expectQualitiesNear(fake.encodedQualities(), std::vector<float>(7, 0.525f));
}

// The probes are 0.525 (90 bytes, fits), 0.7625 (200, too large) and 0.64375 (95, fits); the four
// after them lie above 0.64375 and miss. Each fit raises the lower bound, so a later fit has the
// higher quality, and the latest one is kept whatever the sizes are.
TEST(BinarySearchQualityTuner, KeepsTheFittingProbeOfHighestQualityWhenSizesDoNotGrowWithQuality)
{
    FakeCodecs fake;
    // Sizes by call: fits, too large, fits, too large, too large, too large, too large.
    fake.encodedSize = [](const EncodeCall&, int index) {
        // One entry for each of the seven probes. The index matches the probe's position because
        // the fake's codecs encode one at a time by default.
        const std::size_t sizes[] = {90, 200, 95, 300, 300, 300, 300};
        return sized(sizes[index]);
    };
    auto result = BinarySearchQualityTuner::tuneQuality(blankBitmap(4, 4), OutputFormat::jpg, 100, fake.codecs());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->bytes.size(), 95u);
    EXPECT_NEAR(result->quality, 0.64375f, 0.00001);
}

// Without a quality every probe gives the same file, so the outcome hangs on one comparison: 700
// bytes fit a budget of 700 and 701 do not. These codecs offer no encoding with a limit, and the
// plain encoder is still called seven times; with such an encoding a single call is enough, as a
// later test checks.
TEST(BinarySearchQualityTuner, GivesNoQualityToFormatsWithoutOneAndDecidesBySizeAlone)
{
    for (OutputFormat format : {OutputFormat::tiff, OutputFormat::bmp, OutputFormat::png}) {
        FakeCodecs fitting;
        fitting.encodedSize = [](const EncodeCall&, int) { return sized(700); };
        auto fits = BinarySearchQualityTuner::tuneQuality(blankBitmap(4, 4), format, 700, fitting.codecs());
        ASSERT_TRUE(fits.has_value());
        EXPECT_EQ(fits->bytes.size(), 700u);
        ASSERT_EQ(fitting.encodeCalls.size(), 7u);
        for (const auto& call : fitting.encodeCalls)
            EXPECT_FALSE(call.quality.has_value());

        FakeCodecs missing;
        missing.encodedSize = [](const EncodeCall&, int) { return sized(701); };
        EXPECT_FALSE(BinarySearchQualityTuner::tuneQuality(blankBitmap(4, 4), format, 700, missing.codecs()));
        EXPECT_EQ(missing.encodeCalls.size(), 7u);
    }
}

// The caller passes 0.3 for every format; the tuner has to drop it for PNG, TIFF and BMP and hand
// it on unchanged for JPEG and HEIC.
TEST(BinarySearchQualityTuner, EncodesToTheFormatsUniformTypeWithQualityOnlyForLossyFormats)
{
    const std::pair<OutputFormat, UniformType> table[] = {
        {OutputFormat::png, UniformType::png},   {OutputFormat::jpg, UniformType::jpeg},
        {OutputFormat::heic, UniformType::heic}, {OutputFormat::tiff, UniformType::tiff},
        {OutputFormat::bmp, UniformType::bmp},
    };
    for (const auto& [format, type] : table) {
        FakeCodecs fake;
        ImageCodecs codecs = fake.codecs();
        (void)BinarySearchQualityTuner::encodeImageToData(blankBitmap(2, 2), format, 0.3f, codecs);
        ASSERT_EQ(fake.encodeCalls.size(), 1u);
        EXPECT_EQ(fake.encodeCalls[0].type, type);
        const bool lossy = format == OutputFormat::jpg || format == OutputFormat::heic;
        EXPECT_EQ(fake.encodeCalls[0].quality, lossy ? std::optional<float>(0.3f) : std::nullopt);
    }
}

TEST(BinarySearchQualityTuner, ParallelSpeculativeSearchDecidesExactlyAsTheOneByOneSearch)
{
    // A fixed seed gives the same sixty trials in every run, so a failing trial number can be
    // reproduced.
    std::mt19937 random(20260101);
    for (int trial = 0; trial < 60; ++trial) {
        // A size for every quality, fixed for the trial: mostly growing with quality, with noise and failures.
        const unsigned seed = random();
        // Runs from 3 to 7, so between about a third and a seventh of the qualities fail.
        const int failEvery = 3 + trial % 5;
        // The size must depend on the quality alone. A parallel search encodes in another order
        // and encodes qualities it later discards, so an answer by call index would differ between
        // the two searches.
        auto sizeOf = [seed, failEvery](float quality) -> std::optional<std::size_t> {
            // Seeding from the trial and the quality makes the noise repeatable: a quality that
            // fails once fails on each repeat, and both searches see the same failures.
            std::mt19937 local(seed ^ static_cast<unsigned>(quality * 1e7f));
            if (local() % failEvery == 0)
                return std::nullopt;
            // Noise of up to 1499 bytes on top of the growth: 0.525 gives about 5250 to 6749
            // bytes, so a higher quality can come out smaller than a nearby lower one.
            return static_cast<std::size_t>(quality * 10000 + local() % 1500);
        };
        // From 1000 to 9999 bytes, within the span of the sizes above, so that trials can have
        // both fits and misses.
        const int64_t budget = 1000 + static_cast<int64_t>(random() % 9000);

        FakeCodecs sequential;
        sequential.encodedSize = [&](const EncodeCall& call, int) { return sizeOf(*call.quality); };
        std::vector<float> sequentialProbes;
        auto expected = BinarySearchQualityTuner::tuneQuality(blankBitmap(8, 8), OutputFormat::jpg, budget,
                                                              sequential.codecs(1), &sequentialProbes);
        // With one encoding at a time nothing is encoded ahead, so the reported probes are exactly
        // the encoder's calls.
        EXPECT_EQ(sequentialProbes, sequential.encodedQualities());

        // Looking two levels ahead takes 1 + 2 = 3 encodings and three levels take 1 + 2 + 4 = 7;
        // 2 and 8 are counts that do not match a whole tree.
        for (int concurrency : {2, 3, 7, 8}) {
            FakeCodecs parallel;
            parallel.encodedSize = [&](const EncodeCall& call, int) { return sizeOf(*call.quality); };
            std::vector<float> probes;
            auto actual = BinarySearchQualityTuner::tuneQuality(blankBitmap(8, 8), OutputFormat::jpg, budget,
                                                                parallel.codecs(concurrency), &probes);
            // Compares the decided probes, not the encoder's calls, which here may include
            // discarded encodings in any order.
            EXPECT_EQ(probes, sequentialProbes) << "trial " << trial << " concurrency " << concurrency;
            ASSERT_EQ(actual.has_value(), expected.has_value());
            if (expected) {
                EXPECT_EQ(actual->quality, expected->quality);
                EXPECT_EQ(actual->bytes, expected->bytes);
            }
            // Three levels ahead: at most seven encodings per decided probe, usually far fewer in total.
            EXPECT_LE(parallel.encodeCalls.size(), 7u * 7u);
        }
    }
}

// The codecs ask for four encodings at once, but the search must still finish when threads are
// refused. With 1000 bytes per unit of quality and a budget of 800, it closes in on 0.8 and ends
// with a fit at 0.7996.
TEST(BinarySearchQualityTuner, SearchesOnTheCallingThreadWhenNoThreadCanStart)
{
    FakeCodecs fake;
    fake.encodedSize = [](const EncodeCall& call, int) { return sized(static_cast<std::size_t>(*call.quality * 1000)); };
    RefusedThreads refused;
    // Without this check the test could pass with threads running and show nothing about the
    // fallback.
    ASSERT_TRUE(refused.refusing());
    std::vector<float> probes;
    auto tuned = BinarySearchQualityTuner::tuneQuality(blankBitmap(8, 8), OutputFormat::heic, 800, fake.codecs(4),
                                                       &probes);
    ASSERT_TRUE(tuned);
    EXPECT_EQ(probes, fake.encodedQualities()) << "exactly the seven probes of the one-by-one search";
    EXPECT_EQ(probes.size(), 7u);
    EXPECT_LE(tuned->bytes.size(), 800u);
}

// A prepared encoder takes over the whole search for its format, even though the codecs allow
// eight encodings at once. The lambda appends to `probes` without a lock and the order is compared
// below, so its calls must come one after another.
TEST(BinarySearchQualityTuner, SearchesOneByOneWithAPreparedEncoderWhereTheFormatHasOne)
{
    FakeCodecs fake;
    ImageCodecs codecs = fake.codecs(8);
    int preparations = 0;
    std::vector<float> probes;
    codecs.prepareQualityEncoder = [&](const Bitmap&, UniformType type, int64_t budget) -> ImageCodecs::QualityEncoder {
        ++preparations;
        EXPECT_EQ(budget, 100);
        // An empty function tells the tuner that this format has no prepared encoder.
        if (type != UniformType::jpeg)
            return {};
        return [&](float quality) {
            probes.push_back(quality);
            // With the limit at 0.9 the first three probes fit, 0.940625 and 0.9109375 miss,
            // 0.89609375 fits and 0.903515625 misses. The best fit is therefore the sixth probe
            // and not the last one made.
            if (quality >= 0.9f)
                return QualityProbe{QualityProbe::Outcome::tooLarge, {}};
            return QualityProbe{QualityProbe::Outcome::fits, std::vector<uint8_t>(10)};
        };
    };

    auto jpeg = BinarySearchQualityTuner::tuneQuality(blankBitmap(4, 4), OutputFormat::jpg, 100, codecs);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(preparations, 1);
    expectQualitiesNear(probes, {0.525f, 0.7625f, 0.88125f, 0.940625f, 0.9109375f, 0.89609375f, 0.903515625f});
    EXPECT_EQ(jpeg->quality, probes[5]) << "the last probe that fitted";
    EXPECT_TRUE(fake.encodeCalls.empty());

    // HEIC has no prepared encoder here, and TIFF takes no quality: both go through the plain encoder.
    (void)BinarySearchQualityTuner::tuneQuality(blankBitmap(4, 4), OutputFormat::heic, 100, codecs);
    (void)BinarySearchQualityTuner::tuneQuality(blankBitmap(4, 4), OutputFormat::tiff, 100, codecs);
    // One request for JPEG and one for HEIC, each made once per search rather than per probe; TIFF
    // makes none.
    EXPECT_EQ(preparations, 2);
    // Seven calls for each of the two formats at least; HEIC may add more, as up to eight
    // encodings can run ahead of the decisions.
    EXPECT_GE(fake.encodeCalls.size(), 14u);
}

TEST(BinarySearchQualityTuner, RunsParallelProbesOnlyWhereTheyCanDifferAndMemoryAllows)
{
    Bitmap photo = blankBitmap(3000, 2000);
    // `blankBitmap` sets only the dimensions; this gives the picture a pixel buffer of its full
    // size.
    photo.pixels.resize(photo.rowBytes() * photo.height);
    // Seven is the most that three levels of looking ahead can use, so further cores add nothing.
    // On a machine with one core JPEG is expected to get 1 as well.
    const int cores = std::min(ImageCodecs::usableCores(), 7);
    EXPECT_EQ(BinarySearchQualityTuner::automaticConcurrentEncodes(photo, OutputFormat::jpg), cores);
    EXPECT_EQ(BinarySearchQualityTuner::automaticConcurrentEncodes(photo, OutputFormat::heic), 1)
        << "x265's working memory for a 6-megapixel picture leaves room for one encoder";
    EXPECT_EQ(BinarySearchQualityTuner::automaticConcurrentEncodes(photo, OutputFormat::tiff), 1);
    EXPECT_EQ(BinarySearchQualityTuner::automaticConcurrentEncodes(photo, OutputFormat::png), 1);
}

// Probes whose encodings stop once over the budget decide exactly as whole encodings do.
TEST(BinarySearchQualityTuner, DecidesAlikeWithEncodingsThatStopOverTheBudget)
{
    auto sizeOf = [](const EncodeCall& call) -> std::optional<std::size_t> {
        // TIFF passes no quality and so gets 200 + 1000 * 0.25 = 450 bytes, which makes the budget
        // of 450 below an exact fit.
        const float quality = call.quality.value_or(0.5f);
        // The failing band is reached with budgets of 300 and 450: 0.525 gives 475 bytes and
        // misses, 0.2875 gives 282 and fits, and the next probe, 0.40625, fails for the rest of
        // the search.
        if (quality > 0.4f && quality < 0.45f)
            return std::nullopt;
        return static_cast<std::size_t>(200 + 1000 * quality * quality);
    };
    for (OutputFormat format : {OutputFormat::jpg, OutputFormat::heic, OutputFormat::tiff}) {
        // Budgets of -1 and 0 let nothing fit, and 5000 lets everything fit; those between split
        // the range at different points.
        for (int64_t budget : {-1, 0, 300, 450, 700, 1000, 5000}) {
            FakeCodecs whole;
            whole.encodedSize = [&](const EncodeCall& call, int) { return sizeOf(call); };
            std::vector<float> wholeProbes;
            const auto expected =
                BinarySearchQualityTuner::tuneQuality(blankBitmap(40, 30), format, budget, whole.codecs(), &wholeProbes);
            FakeCodecs stopping;
            // Must be set before `codecs()` is called, which reads it to decide whether to offer
            // `encodeWithin`.
            stopping.stopsEarly = true;
            stopping.encodedSize = [&](const EncodeCall& call, int) { return sizeOf(call); };
            std::vector<float> stoppingProbes;
            const auto actual = BinarySearchQualityTuner::tuneQuality(blankBitmap(40, 30), format, budget,
                                                                      stopping.codecs(), &stoppingProbes);
            EXPECT_EQ(stoppingProbes, wholeProbes) << rawValue(format) << ", budget " << budget;
            if (!isLossy(format)) {
                EXPECT_EQ(stopping.encodeCalls.size(), 1u) << "every probe makes the same file";
            }
            ASSERT_EQ(actual.has_value(), expected.has_value()) << rawValue(format) << ", budget " << budget;
            if (expected) {
                EXPECT_EQ(actual->bytes, expected->bytes);
                EXPECT_EQ(actual->quality, expected->quality);
            }
        }
    }
}

// Two qualities with the same encoder setting give the same file, so the tuner may reuse the first
// outcome. It must still report each probe and return the quality of the last fitting one: here
// 0.4953125, with the bytes encoded at 0.40625.
TEST(BinarySearchQualityTuner, EncodesEachEncoderSettingOnceAndDecidesAsIfEveryProbeWereEncoded)
{
    // Settings a tenth of quality wide; an encoding's size follows its setting, as a real encoder's does.
    const auto settingOf = [](float quality) { return static_cast<int>(quality * 10); };
    // Setting 4 gives 100 + 50 * 4 = 300 bytes, exactly the budget used below, and setting 5 gives
    // 350, so the outcome turns at quality 0.5.
    const auto sizeBySetting = [&](const EncodeCall& call, int) { return sized(100 + 50 * settingOf(*call.quality)); };
    for (int concurrentEncodes : {1, 4}) {
        FakeCodecs everyProbe;
        FakeCodecs perSetting;
        everyProbe.encodedSize = sizeBySetting;
        perSetting.encodedSize = sizeBySetting;
        ImageCodecs withSettings = perSetting.codecs(concurrentEncodes);
        // Only this set of codecs can name its settings; the other one has to encode each probe
        // and serves as the reference.
        withSettings.encoderSetting = [&](UniformType, float quality) -> std::optional<int> {
            return settingOf(quality);
        };
        std::vector<float> everyProbeTaken;
        std::vector<float> perSettingTaken;
        const auto byEveryProbe = BinarySearchQualityTuner::tuneQuality(
            blankBitmap(10, 10), OutputFormat::heic, 300, everyProbe.codecs(concurrentEncodes), &everyProbeTaken);
        const auto byPerSetting = BinarySearchQualityTuner::tuneQuality(blankBitmap(10, 10), OutputFormat::heic, 300,
                                                                        withSettings, &perSettingTaken);
        ASSERT_TRUE(byEveryProbe && byPerSetting) << concurrentEncodes;
        EXPECT_EQ(perSettingTaken, everyProbeTaken);
        EXPECT_EQ(byPerSetting->quality, byEveryProbe->quality);
        EXPECT_EQ(byPerSetting->bytes, byEveryProbe->bytes);
        // The exact calls are checked only for the one-by-one search, since four encodings at once
        // may include qualities that no decision asks for.
        if (concurrentEncodes == 1) {
            // 0.525, then 0.2875 and 0.40625 fit; the four probes above them fall on settings 4 and 5 again.
            expectQualitiesNear(perSetting.encodedQualities(), {0.525f, 0.2875f, 0.40625f});
            EXPECT_EQ(byPerSetting->bytes.size(), 300u);
        }
    }
}

// Every path through the search: after each probe, the follower told for its outcome is the next probe.
TEST(BinarySearchQualityTuner, TellsWhichProbeFollowsEachOutcome)
{
    // Each number is one pattern of outcomes, with bit i set when probe i fits: seven probes make
    // 128 patterns. Pattern 1 fits only the first, so the search goes from 0.525 up to 0.7625 and
    // then down.
    for (unsigned fitting = 0; fitting < (1u << BinarySearchQualityTuner::probeCount); ++fitting) {
        FakeCodecs fake;
        fake.encodedSize = [&](const EncodeCall&, int index) { return sized((fitting >> index) & 1 ? 100 : 2000); };
        (void)BinarySearchQualityTuner::tuneQuality(blankBitmap(4, 4), OutputFormat::jpg, 1000, fake.codecs());
        const std::vector<float> probes = fake.encodedQualities();
        ASSERT_EQ(probes.size(), static_cast<std::size_t>(BinarySearchQualityTuner::probeCount));
        for (std::size_t probe = 0; probe + 1 < probes.size(); ++probe) {
            const auto followers = BinarySearchQualityTuner::followingProbes(probes[probe]);
            ASSERT_TRUE(followers) << "pattern " << fitting << ", probe " << probe;
            // `first` is the probe after a fit and `second` the one after a miss. They are
            // compared exactly, so `followingProbes` must round as the search itself does.
            EXPECT_EQ((fitting >> probe) & 1 ? followers->first : followers->second, probes[probe + 1])
                << "pattern " << fitting << ", probe " << probe;
        }
        EXPECT_FALSE(BinarySearchQualityTuner::followingProbes(probes.back())) << "the last probe";
    }
    // The search only reaches 0.05 + 0.95 * k / 128 for whole k, and 0.3 would need k of about
    // 33.7.
    EXPECT_FALSE(BinarySearchQualityTuner::followingProbes(0.3f)) << "never probed";
}
