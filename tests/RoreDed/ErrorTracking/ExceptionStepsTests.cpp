/*
 * Checks how exception steps are kept within a byte budget and how they reach the custom data
 * stored for a crash. The buffer tests add steps, read them back with getAttachable() and record
 * what the change callback is told. The writer tests call setContext() and setSteps() in turn and
 * parse each JSON object handed to the write callback. In both groups, recording every callback
 * lets a test count the calls as well as look at the last result.
 */
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/ErrorTracking/RoreDedCrashCustomDataWriter.h"
#include "RoreDed/ErrorTracking/RoreDedExceptionStepsBuffer.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A step whose JSON is exactly `bytes` long.
RoreDedProperties stepOfSize(size_t bytes, const std::string& message = "m")
{
    // The size is first measured with an empty pad, then filled up with x, which JSON does not
    // escape, so each adds one byte: from a base of 65 bytes, a 100-byte step gets 35. `bytes`
    // must not be below the base, or the unsigned subtraction wraps to a huge length.
    RoreDedProperties step{{"$message", message}, {"$timestamp", "2026-01-01T00:00:00.000Z"}, {"pad", ""}};
    const size_t base = toJSONData(step)->size();
    step["pad"] = std::string(bytes - base, 'x');
    EXPECT_EQ(toJSONData(step)->size(), bytes);
    return step;
}

std::vector<std::string> messagesOf(const std::vector<RoreDedProperties>& steps)
{
    // Requires a string under $message in each step: at() throws when the key is absent, and the
    // pointer from getIf is used unchecked.
    std::vector<std::string> messages;
    for (const RoreDedProperties& step : steps)
        messages.push_back(*step.at("$message").getIf<std::string>());
    return messages;
}

} // namespace

TEST(ExceptionStepsBuffer, KeepsTheNewestStepsWithinTheByteBudget)
{
    struct Case {
        const char* name;
        int64_t maxBytes;
        std::vector<size_t> stepSizes;
        std::vector<bool> stored;
        std::vector<std::string> kept;
    };
    // Eviction goes oldest first and stops once the rest fits: three steps of 10000 make 30000,
    // the fourth would make 40000, so step 0 goes. The limit is inclusive, as 100 + 200 in a
    // budget of 300 shows. A step that could not fit even alone is refused before anything is
    // evicted, so step 0 survives the one of 32769 bytes.
    const std::vector<Case> cases = {
        {"four of 10000 in the default budget", 32768, {10000, 10000, 10000, 10000}, {true, true, true, true},
         {"1", "2", "3"}},
        {"one larger than the budget", 32768, {100, 32769}, {true, false}, {"0"}},
        {"one exactly the budget evicts the rest", 32768, {100, 200, 32768}, {true, true, true}, {"2"}},
        {"two exactly filling the budget", 300, {100, 200}, {true, true}, {"0", "1"}},
        {"budget 0", 0, {100}, {false}, {}},
        {"negative budget counts as 0", -5, {100}, {false}, {}},
    };
    for (const Case& each : cases) {
        std::vector<std::vector<std::string>> told;
        RoreDedExceptionStepsBuffer buffer(each.maxBytes, [&](const std::vector<RoreDedProperties>& steps) {
            told.push_back(messagesOf(steps));
        });
        // One callback is expected per stored step, even when storing it evicts several others,
        // and none for a refused step.
        size_t notifications = 0;
        for (size_t index = 0; index < each.stepSizes.size(); ++index) {
            EXPECT_EQ(buffer.add(stepOfSize(each.stepSizes[index], std::to_string(index))), each.stored[index])
                << each.name << ", step " << index;
            notifications += each.stored[index] ? 1 : 0;
        }
        EXPECT_EQ(messagesOf(buffer.getAttachable()), each.kept) << each.name;
        ASSERT_EQ(told.size(), notifications) << each.name;
        // With a budget of 0 or less nothing is stored, so the callback never ran and back() would
        // have no element to return.
        if (!told.empty()) {
            EXPECT_EQ(told.back(), each.kept) << each.name;
        }
    }
}

TEST(ExceptionStepsBuffer, RefusesStepsWithoutMessageOrTimestamp)
{
    RoreDedExceptionStepsBuffer buffer(32768);
    // A message must be a non-empty string. A timestamp may be a string or a number, but not a
    // boolean, nor NaN, which JSON cannot express.
    const std::vector<RoreDedProperties> refused = {
        {{"$timestamp", "t"}},
        {{"$message", ""}, {"$timestamp", "t"}},
        {{"$message", 5}, {"$timestamp", "t"}},
        {{"$message", "m"}},
        {{"$message", "m"}, {"$timestamp", true}},
        {{"$message", "m"}, {"$timestamp", std::nan("")}},
        {},
    };
    for (const RoreDedProperties& step : refused)
        EXPECT_FALSE(buffer.add(step));
    EXPECT_TRUE(buffer.getAttachable().empty());
    EXPECT_TRUE(buffer.add({{"$message", "m"}, {"$timestamp", 1767225600}}));
    EXPECT_TRUE(buffer.add({{"$message", "n"}, {"$timestamp", "t"}, {"screen", "A"}, {"when", RoreDedDate{}}}));
    // The step comes back in its JSON form: the date, by default the epoch, has become a string.
    EXPECT_EQ(buffer.getAttachable().back(),
              (RoreDedProperties{{"$message", "n"}, {"$timestamp", "t"}, {"screen", "A"},
                                 {"when", "1970-01-01T00:00:00Z"}}));
}

TEST(ExceptionStepsBuffer, ClearingClosesTheBufferAndTellsAnEmptyListOnce)
{
    // Holds the list size of each callback: 1 for the add, then 0 for the clear.
    std::vector<size_t> told;
    RoreDedExceptionStepsBuffer buffer(32768, [&](const auto& steps) { told.push_back(steps.size()); });
    EXPECT_TRUE(buffer.getAttachable().empty());
    ASSERT_TRUE(buffer.add(stepOfSize(100)));
    buffer.clear();
    EXPECT_TRUE(buffer.getAttachable().empty());
    EXPECT_EQ(told, (std::vector<size_t>{1, 0}));
    // This step would fit the emptied buffer; it is refused because clear() is final, and a
    // refusal tells nothing.
    EXPECT_FALSE(buffer.add(stepOfSize(100)));
    EXPECT_EQ(told, (std::vector<size_t>{1, 0}));
}

TEST(CrashCustomDataWriter, WritesTheContextAndStepsAsOneObjectAfterEveryChange)
{
    std::vector<RoreDedData> written;
    RoreDedCrashCustomDataWriter writer([&](const RoreDedData& data) { written.push_back(data); });
    // The context brings its own $exception_steps to show that the writer's list replaces it, even
    // while that list is still empty.
    const RoreDedProperties context{{"distinct_id", "u1"},
                                    {"event_properties", RoreDedProperties{{"plan", "pro"}}},
                                    {"$exception_steps", "stale"}};
    const std::vector<RoreDedProperties> steps = {{{"$message", "a"}, {"$timestamp", "t1"}},
                                                  {{"$message", "b"}, {"$timestamp", "t2"}}};
    writer.setContext(context);
    writer.setSteps(steps);
    // A new context replaces the old one whole, so "plan" is gone from the third object, while the
    // steps set earlier stay.
    writer.setContext({{"distinct_id", "u2"}, {"event_properties", RoreDedProperties{}}});
    ASSERT_EQ(written.size(), 3u);

    EXPECT_EQ(fromJSONData(written[0]), (RoreDedProperties{{"distinct_id", "u1"},
                                                           {"event_properties", RoreDedProperties{{"plan", "pro"}}},
                                                           {"$exception_steps", RoreDedArray{}}}));
    // Parsed JSON holds an array of generic values, so the steps are converted to that type for
    // the comparison.
    const RoreDedArray stepList(steps.begin(), steps.end());
    EXPECT_EQ(fromJSONData(written[1]), (RoreDedProperties{{"distinct_id", "u1"},
                                                           {"event_properties", RoreDedProperties{{"plan", "pro"}}},
                                                           {"$exception_steps", stepList}}));
    EXPECT_EQ(fromJSONData(written[2]), (RoreDedProperties{{"distinct_id", "u2"},
                                                           {"event_properties", RoreDedProperties{}},
                                                           {"$exception_steps", stepList}}));
}

TEST(CrashCustomDataWriter, AContextJSONCannotCarryLeavesThePreviousDataInPlace)
{
    LogCapture log;
    std::vector<RoreDedData> written;
    RoreDedCrashCustomDataWriter writer([&](const RoreDedData& data) { written.push_back(data); });
    writer.setContext({{"distinct_id", "u1"}});
    writer.setContext({{"distinct_id", "u1"}, {"bad", std::nan("")}});
    // The write callback is not called for the failed context, so whatever it stored for the first
    // one remains.
    EXPECT_EQ(written.size(), 1u);
    EXPECT_TRUE(log.contains("[RoreDed] Failed to serialize exception steps customData"));
}
