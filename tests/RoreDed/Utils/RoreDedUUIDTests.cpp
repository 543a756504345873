/*
 * Checks the identifiers that TimeBasedEpochGenerator builds from a clock and a random source, and
 * then RoreDedUUID's own factories, text form and time reading. The generator tests pass in a
 * hand-set clock, mostly with a scripted random source, so that whole identifiers or their tails
 * can be compared digit by digit. The tail is the part after the timestamp: it is drawn at random
 * for a new millisecond and counted up by one within the same millisecond. Tests on real
 * randomness can check only the timestamp, the version and variant digits, distinctness and order.
 */
#include "RoreDed/Utils/RoreDedUUID.h"
#include "RoreDed/Utils/SystemRandom.h"
#include "RoreDed/Utils/TimeBasedEpochGenerator.h"
#include "RoreDed/Support/ValueBuilders.h"
#include "Support/ForkedChild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A random source that hands out the given blocks of ten bytes in turn and counts its calls.
struct ScriptedRandom {
    std::vector<std::array<uint8_t, 10>> blocks;
    int calls = 0;
    bool fails = false;

    TimeBasedEpochGenerator::RandomSource source()
    {
        // The returned function holds a pointer to this object, so the ScriptedRandom must outlive
        // the generator that uses it. The tests declare it before the generator, which is
        // therefore destroyed first.
        return [this](std::span<uint8_t> buffer) {
            // A failing call returns before the script is read or the count raised, so `calls`
            // counts successful calls and `blocks` may be empty while `fails` is set.
            if (fails)
                return false;
            // Calls beyond the end of the script get the last block again. Unless `fails` is set
            // there must be at least one block, because size() - 1 would wrap around on an empty
            // list.
            const auto& block = blocks[std::min<size_t>(calls, blocks.size() - 1)];
            // The length comes from the caller's buffer, which must not be longer than the ten
            // bytes of a block.
            std::memcpy(buffer.data(), block.data(), buffer.size());
            ++calls;
            return true;
        };
    }
};

std::string tailOf(const RoreDedUUID& uuid)
{
    // Skips the eight and four timestamp digits and their two hyphens, 14 characters in all, so
    // the result starts at the version digit.
    return uuid.toString().substr(14);
}

} // namespace

TEST(TimeBasedEpochGenerator, ReproducesTheVersion7ExampleOfRFC9562)
{
    // RFC 9562, appendix A.6: unix_ts_ms 0x017F22E279B0, rand_a 0xCC3, rand_b 0x18C4DC0C0C07398F.
    auto clock = std::make_shared<roreded::ManualClock>(atMilliseconds(0x017F22E279B0));
    // The version and variant overwrite the top bits of the random bytes: 0C C3 becomes 7cc3
    // because the first four bits turn into 7, and 18 becomes 98 because its top two bits turn
    // into binary 10.
    ScriptedRandom random{{{0x0C, 0xC3, 0x18, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F}}};
    TimeBasedEpochGenerator generator(clock, random.source());
    EXPECT_EQ(generator.generateUUID().toString(), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
}

TEST(TimeBasedEpochGenerator, WritesTheMillisecondsInTheFirstTwelveDigits)
{
    auto clock = std::make_shared<roreded::ManualClock>(atMilliseconds(1'700'000'000'000));
    ScriptedRandom random{{{}}};
    TimeBasedEpochGenerator generator(clock, random.source());
    // 1,700,000,000,000 is 0x018BCFE56800 in 48 bits. The 13 characters compared are its twelve
    // digits and one hyphen.
    EXPECT_EQ(generator.generateUUID().toString().substr(0, 13), "018bcfe5-6800");
}

TEST(TimeBasedEpochGenerator, CountsTheTailUpWithinOneMillisecond)
{
    auto clock = std::make_shared<roreded::ManualClock>(atMilliseconds(1'700'000'000'000));
    ScriptedRandom random{{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}}};
    TimeBasedEpochGenerator generator(clock, random.source());
    RoreDedUUID first = generator.generateUUID();
    RoreDedUUID second = generator.generateUUID();
    RoreDedUUID third = generator.generateUUID();
    EXPECT_EQ(tailOf(first), "7102-8304-05060708090a");
    // The last byte goes from 0a to 0b while the rest of the tail stays as drawn.
    EXPECT_EQ(tailOf(second), "7102-8304-05060708090b");
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // One block served all three identifiers: the second and third were counted up from the first
    // without asking the random source again.
    EXPECT_EQ(random.calls, 1);
}

TEST(TimeBasedEpochGenerator, ATailOfAllOnesWrapsToZeroInTheSameMillisecond)
{
    auto clock = std::make_shared<roreded::ManualClock>(atMilliseconds(1'700'000'000'000));
    ScriptedRandom random;
    random.blocks.push_back({});
    random.blocks.back().fill(0xFF);
    TimeBasedEpochGenerator generator(clock, random.source());
    EXPECT_EQ(tailOf(generator.generateUUID()), "7fff-bfff-ffffffffffff");
    // Adding one to 74 set bits (12 before the variant and 62 after it) clears them all. The carry
    // must not reach the version or variant, which is why the digits 7 and 8 remain.
    EXPECT_EQ(tailOf(generator.generateUUID()), "7000-8000-000000000000");
}

TEST(TimeBasedEpochGenerator, StartsAFreshRandomTailWhenTheClockGoesBack)
{
    auto clock = std::make_shared<roreded::ManualClock>(atMilliseconds(1'700'000'000'005));
    ScriptedRandom random{{{0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, {0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}}};
    TimeBasedEpochGenerator generator(clock, random.source());
    RoreDedUUID later = generator.generateUUID();
    // Going from 6805 back to 6802 is a change of millisecond like any other, so the second block
    // is drawn and the identifier carries the earlier time instead of holding on to the later one.
    clock->advance(-3ms);
    RoreDedUUID earlier = generator.generateUUID();
    EXPECT_EQ(later.toString(), "018bcfe5-6805-7a00-8000-000000000001");
    EXPECT_EQ(earlier.toString(), "018bcfe5-6802-7b00-8000-000000000002");
    EXPECT_EQ(random.calls, 2);
}

TEST(TimeBasedEpochGenerator, FallsBackToTheStandardGeneratorWhenTheSystemSourceFails)
{
    auto clock = std::make_shared<roreded::ManualClock>(atMilliseconds(1'700'000'000'000));
    ScriptedRandom random;
    random.fails = true;
    TimeBasedEpochGenerator generator(clock, random.source());
    std::string text = generator.generateUUID().toString();
    // The fallback's random digits cannot be foreseen, so only the timestamp, the version and the
    // variant are checked. Character 19 opens the fourth group, and variant bits 10 leave 8, 9, a
    // or b as its value.
    EXPECT_EQ(text.substr(0, 15), "018bcfe5-6800-7");
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
}

TEST(TimeBasedEpochGenerator, TreatsAClockBefore1970AsTheEpoch)
{
    // One day before the epoch gives a negative millisecond count, which must become zero and not
    // wrap to a huge value in the unsigned 48-bit field.
    auto clock = std::make_shared<roreded::ManualClock>(RoreDedDate(-86400s));
    ScriptedRandom random{{{}}};
    TimeBasedEpochGenerator generator(clock, random.source());
    EXPECT_EQ(generator.generateUUID().toString().substr(0, 13), "00000000-0000");
}

TEST(TimeBasedEpochGenerator, AForkedChildMakesOtherIdentifiersThanItsParentInTheSameMillisecond)
{
    // A stopped clock keeps parent and child in one millisecond, where the parent counts its tail up: a child that
    // counted on from its copy of that tail would make the parent's very next identifier.
    auto clock = std::make_shared<roreded::ManualClock>(atMilliseconds(1'700'000'000'000));
    // The real random source is needed here: a scripted one would be copied by the fork along with
    // its position and would hand both processes the same bytes.
    TimeBasedEpochGenerator generator(clock, systemRandomBytes);
    // Made before the fork, so that the child inherits a generator whose tail is already in use
    // for this millisecond.
    generator.generateUUID();
    ForkedChildResult child = runInForkedChild([&](int report) {
        std::string text = generator.generateUUID().toString() + generator.generateUUID().toString();
        (void)!::write(report, text.data(), text.size());
    }, std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    // Two identifiers of 36 characters each, written without a separator and split again at
    // position 36 below.
    ASSERT_EQ(child.report.size(), 72u);
    std::set<std::string> parents{generator.generateUUID().toString(), generator.generateUUID().toString()};
    EXPECT_FALSE(parents.count(child.report.substr(0, 36))) << child.report;
    EXPECT_FALSE(parents.count(child.report.substr(36))) << child.report;
    EXPECT_EQ(child.report.substr(0, 13), "018bcfe5-6800") << "the child keeps the clock's millisecond";
}

TEST(RoreDedUUID, Version7IdentifiersCarryVersionAndVariantAndAreLowerCase)
{
    for (int i = 0; i < 200; ++i) {
        std::string text = RoreDedUUID::v7().toString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '7') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; })) << text;
    }
}

TEST(RoreDedUUID, Version7IdentifiersFromManyThreadsAreDistinctAndOrderedPerThread)
{
    std::mutex mutex;
    std::set<RoreDedUUID> all;
    bool ordered = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread collects its identifiers without the lock and takes it only to merge, so
            // that the calls to v7() can really overlap.
            std::vector<RoreDedUUID> mine;
            for (int i = 0; i < 500; ++i)
                mine.push_back(RoreDedUUID::v7());
            std::lock_guard lock(mutex);
            ordered = ordered && std::is_sorted(mine.begin(), mine.end());
            all.insert(mine.begin(), mine.end());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Four threads make 500 each. A duplicate would be dropped by the set and lower the count,
    // which also covers equal neighbours that is_sorted would let through.
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_TRUE(ordered);
}

TEST(RoreDedUUID, RandomIdentifiersAreVersion4)
{
    std::string text = RoreDedUUID::random().toString();
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_NE(RoreDedUUID::random(), RoreDedUUID::random());
}

TEST(RoreDedUUID, ReadsItsTextInEitherCaseAndRejectsOtherTexts)
{
    auto parsed = RoreDedUUID::fromString("0190A8E2-7B3C-7D4E-8F00-1A2B3C4D5E6F");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->toString(), "0190a8e2-7b3c-7d4e-8f00-1a2b3c4d5e6f");
    // Besides the plainly wrong texts these are one digit short, without hyphens, ending in a
    // letter that is no hex digit, and with a plus sign where a hyphen belongs.
    for (const char* text : {"", "not-a-uuid", "0190a8e2-7b3c-7d4e-8f00-1a2b3c4d5e6", "0190a8e27b3c7d4e8f001a2b3c4d5e6f00",
                             "0190a8e2-7b3c-7d4e-8f00-1a2b3c4d5e6g", "0190a8e2+7b3c-7d4e-8f00-1a2b3c4d5e6f"})
        EXPECT_FALSE(RoreDedUUID::fromString(text)) << text;
}

TEST(RoreDedUUID, AVersion7IdentifierTellsWhenItWasMade)
{
    std::optional<RoreDedUUID> example = RoreDedUUID::fromString("017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
    ASSERT_TRUE(example);
    EXPECT_EQ(example->v7Time(), atMilliseconds(0x017F22E279B0));
    // A version 4 identifier holds random bits where version 7 keeps its time, so there is no time
    // to report.
    EXPECT_EQ(RoreDedUUID::random().v7Time(), std::nullopt);
}
