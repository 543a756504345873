/*
 * Follows an event from its fields to a JSON dictionary, on to stored bytes and back. Writing uses
 * toJSON and then toJSONData, and reading uses fromJSONData and then fromJSON. The reading side is
 * also given hand-made dictionaries: without a usable name or distinct id it returns nothing,
 * while a bad identifier or time is replaced. A manual clock is passed wherever that replacement
 * time matters.
 */
#include "RoreDed/Models/RoreDedEvent.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono_literals;

namespace {

// Equals 2024-01-02T03:04:05.678Z. It has no part finer than a millisecond, so the three-digit
// text form loses nothing and the round trip can demand equality.
const RoreDedDate someTime = RoreDedDate(std::chrono::milliseconds(1704164645678));
// Written in capitals on purpose of comparison: the JSON form is expected to give the same id in
// lower case.
const RoreDedUUID someId = *RoreDedUUID::fromString("0190A8E2-7B3C-7D4E-8F00-1A2B3C4D5E6F");

std::set<std::string> keysOf(const RoreDedProperties& dictionary)
{
    std::set<std::string> keys;
    for (const auto& entry : dictionary)
        keys.insert(entry.first);
    return keys;
}

// For keys a test knows to be text: a missing key throws, and a value of another kind must not be
// asked for.
const std::string& textAt(const RoreDedProperties& dictionary, const std::string& key)
{
    return *dictionary.at(key).getIf<std::string>();
}

} // namespace

TEST(RoreDedEvent, ItsJSONFormHasExactlyTheFiveKeysWithoutAnAPIKey)
{
    RoreDedEvent event("$screen", "user-1", {{"$screen_name", "Queue"}}, someTime, someId);
    RoreDedProperties json = event.toJSON();
    EXPECT_EQ(keysOf(json), (std::set<std::string>{"event", "distinct_id", "properties", "timestamp", "uuid"}));
    EXPECT_EQ(textAt(json, "event"), "$screen");
    EXPECT_EQ(textAt(json, "distinct_id"), "user-1");
    EXPECT_EQ(json.at("properties"), RoreDedValue(RoreDedProperties{{"$screen_name", "Queue"}}));
    EXPECT_EQ(textAt(json, "timestamp"), "2024-01-02T03:04:05.678Z");
    EXPECT_EQ(textAt(json, "uuid"), "0190a8e2-7b3c-7d4e-8f00-1a2b3c4d5e6f");
}

TEST(RoreDedEvent, ItsJSONFormCarriesTheAPIKeyOnlyWhenSet)
{
    RoreDedEvent event("$snapshot", "user-1", {}, someTime, someId, "project-key");
    RoreDedProperties json = event.toJSON();
    EXPECT_EQ(json.size(), 6u);
    EXPECT_EQ(textAt(json, "api_key"), "project-key");
}

TEST(RoreDedEvent, PropertiesJSONCannotCarryLoseTheWholePropertiesEntryOnTheWayToData)
{
    LogCapture log;
    // JSON has no NaN. The loss is not limited to "ratio": the whole top-level "properties" entry
    // goes, with a single log line, while the remaining event can still be stored.
    RoreDedEvent event("measured", "user-1", {{"ratio", std::nan("")}}, someTime, someId);
    auto data = toJSONData(event.toJSON());
    ASSERT_TRUE(data);
    auto stored = fromJSONData(*data);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contains("properties"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[RoreDed] property: properties isn't serializable, dropping the item"}));
}

TEST(RoreDedEvent, RoundTripsThroughItsStoredForm)
{
    // Mixes a text and an integer property, so the comparison below also shows that 3 returns as a
    // value equal to the one stored.
    RoreDedEvent event("$identify", "user-1", {{"plan", "pro"}, {"seats", 3}}, someTime, someId, "key");
    auto data = toJSONData(event.toJSON());
    ASSERT_TRUE(data);
    auto restored = RoreDedEvent::fromJSON(*fromJSONData(*data));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->event, "$identify");
    EXPECT_EQ(restored->distinctId, "user-1");
    EXPECT_EQ(restored->properties, event.properties);
    EXPECT_EQ(restored->timestamp, someTime);
    EXPECT_EQ(restored->uuid, someId);
    EXPECT_EQ(restored->apiKey, "key");
}

TEST(RoreDedEvent, RecordsWithoutANameOrATextDistinctIdAreNoEvents)
{
    // The four cases are a missing name, a name that is a number, no distinct id at all, and a
    // distinct id in the properties that is a number. None of them is converted or given a
    // default.
    EXPECT_FALSE(RoreDedEvent::fromJSON({{"distinct_id", "user-1"}}));
    EXPECT_FALSE(RoreDedEvent::fromJSON({{"event", 5}, {"distinct_id", "user-1"}}));
    EXPECT_FALSE(RoreDedEvent::fromJSON({{"event", "x"}}));
    EXPECT_FALSE(RoreDedEvent::fromJSON({{"event", "x"}, {"properties", RoreDedProperties{{"distinct_id", 7}}}}));
}

TEST(RoreDedEvent, FindsTheDistinctIdInThePropertiesAndLeavesItThere)
{
    auto event = RoreDedEvent::fromJSON({{"event", "x"}, {"properties", RoreDedProperties{{"distinct_id", "inner"}}}});
    ASSERT_TRUE(event);
    EXPECT_EQ(event->distinctId, "inner");
    EXPECT_EQ(event->properties.at("distinct_id"), RoreDedValue("inner"));
}

TEST(RoreDedEvent, KeepsAMessageIdAndReplacesAnIdentifierThatIsNoUUID)
{
    // The expected id comes from "message_id", which is accepted when there is no "uuid" key.
    roreded::ManualClock clock(someTime);
    auto withMessageId = RoreDedEvent::fromJSON(
        {{"event", "x"}, {"distinct_id", "u"}, {"message_id", "0190a8e2-7b3c-7d4e-8f00-1a2b3c4d5e6f"}}, clock);
    ASSERT_TRUE(withMessageId);
    EXPECT_EQ(withMessageId->uuid, someId);
    auto withBadId = RoreDedEvent::fromJSON({{"event", "x"}, {"distinct_id", "u"}, {"uuid", "not-a-uuid"}}, clock);
    ASSERT_TRUE(withBadId);
    // Index 14 is the first digit of the third group, after eight digits, a dash, four digits and
    // another dash. It holds the UUID version, so a 7 shows that a new time-ordered id was made.
    EXPECT_EQ(withBadId->uuid.toString()[14], '7');
}

TEST(RoreDedEvent, ReadsTimesWithoutFractionsAndTakesTheTimeOfReadingOtherwise)
{
    // The clock is set with nanoseconds, but the fallback time expected below is 1800000000123 ms,
    // so the trailing 456789 ns are not kept.
    roreded::ManualClock clock(RoreDedDate(1800000000123456789ns));
    auto withoutFractions =
        RoreDedEvent::fromJSON({{"event", "x"}, {"distinct_id", "u"}, {"timestamp", "2024-01-02T03:04:05Z"}}, clock);
    ASSERT_TRUE(withoutFractions);
    EXPECT_EQ(withoutFractions->timestamp, RoreDedDate(1704164645s));
    // A number is not taken as seconds since 1970, although this one names the same moment as the
    // text above. It counts as unreadable, and the clock's time is used.
    auto asNumber = RoreDedEvent::fromJSON({{"event", "x"}, {"distinct_id", "u"}, {"timestamp", 1704164645}}, clock);
    ASSERT_TRUE(asNumber);
    EXPECT_EQ(asNumber->timestamp, RoreDedDate(1800000000123ms));
    auto unreadable = RoreDedEvent::fromJSON({{"event", "x"}, {"distinct_id", "u"}, {"timestamp", "yesterday"}}, clock);
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->timestamp, clock.now());
}

TEST(RoreDedEvent, ATopLevelSetReplacesTheOneInTheProperties)
{
    // Both places carry "$set" with the same inner key, so the result tells which one won: "top"
    // stands where "inner" was.
    auto event = RoreDedEvent::fromJSON({{"event", "$set"},
                                         {"distinct_id", "u"},
                                         {"$set", RoreDedProperties{{"name", "top"}}},
                                         {"properties", RoreDedProperties{{"$set", RoreDedProperties{{"name", "inner"}}}}}});
    ASSERT_TRUE(event);
    EXPECT_EQ(event->properties.at("$set"), RoreDedValue(RoreDedProperties{{"name", "top"}}));
}
