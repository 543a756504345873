/*
 * Sends values through the JSON writer and back through the reader, checking that what one side
 * emits the other accepts. Dictionaries go through toJSONData and fromJSONData, single values
 * through toJson or parseJSONValue, and a LogCapture opened before the calls collects the
 * diagnostics they write. The inputs sit at the edges of the format: nesting near and far past the
 * depth limit, bytes that are not UTF-8, numbers outside a double's range and halves of surrogate
 * pairs.
 */
#include "RoreDed/Models/RoreDedEvent.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Support/ValueBuilders.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// U+FFFD in UTF-8, which stands in for each piece of text that cannot be decoded.
const std::string replacement = "\xef\xbf\xbd";

TEST(JSONRoundTrip, WhatTheWriterWritesTheReaderReadsAtEveryDepth)
{
    // An event record nests its properties two levels down, so a property may nest 126 levels more.
    for (int levels : {125, 126, 127, 200}) {
        LogCapture log;
        RoreDedProperties record = {{"event", "deep"},
                                    {"properties", RoreDedProperties{{"deep", nestedArrays(levels)}, {"kept", 1}}}};
        std::optional<RoreDedData> data = toJSONData(record);
        ASSERT_TRUE(data) << levels;
        std::optional<RoreDedProperties> read = fromJSONData(*data);
        ASSERT_TRUE(read) << levels << " levels were written but cannot be read back";
        const RoreDedProperties& properties = *read->at("properties").getIf<RoreDedProperties>();
        EXPECT_EQ(properties.at("kept"), RoreDedValue(1)) << levels;
        // The record is level 1 and its properties level 2, so 126 arrays end at level 128 and are
        // kept. With 127 the writer drops "deep" and logs it, while its neighbour "kept" still
        // comes through.
        EXPECT_EQ(properties.contains("deep"), levels <= 126) << levels;
        EXPECT_EQ(log.contains("[RoreDed] property: deep isn't serializable, dropping the item"), levels > 126) << levels;
    }
}

TEST(JSONRoundTrip, NoDepthOfNestingExhaustsTheStack)
{
    LogCapture log;
    RoreDedValue deep = nestedArrays(50000);
    EXPECT_FALSE(deep.toJson()) << "an array too deep to read back is not written";
    // Depth plays no part in this answer, so true here does not promise that toJson gives a
    // result.
    EXPECT_TRUE(deep.isJSONValue());
    RoreDedProperties dictionary;
    dictionary.emplace("deep", std::move(deep));
    dictionary.emplace("flat", 2);
    EXPECT_EQ(sanitizeDictionary(dictionary), (RoreDedProperties{{"flat", 2}}));
    RoreDedValue copy = dictionary.at("deep");
    // Assigning over a value that is itself 50000 arrays deep also destroys the old one, so
    // neither copying nor destruction can afford a stack frame per level.
    copy = dictionary.at("deep");
    EXPECT_TRUE(copy.is<RoreDedArray>()) << "values of any depth copy safely";
    RoreDedValue wrapped = std::move(dictionary);
    // Inside a dictionary the deep array costs just its own entry, whereas on its own it left
    // nothing to write.
    std::optional<nlohmann::json> json = wrapped.toJson();
    ASSERT_TRUE(json);
    EXPECT_EQ(json->dump(), R"({"flat":2})");
    EXPECT_FALSE(fromJSONData(std::string(50000, '[') + std::string(50000, ']')));
}

TEST(JSONRoundTrip, InvalidTextInAnEventIsRepairedNotDropped)
{
    LogCapture log;
    RoreDedEvent event("caf\xe9 opened", "user-\xe9", RoreDedProperties{{"na\xefve", "r\xe9sum\xe9"}, {"ok", true}},
                       RoreDedDate(std::chrono::milliseconds(1704164645678)), RoreDedUUID::v7());
    std::optional<RoreDedData> data = toJSONData(event.toJSON());
    ASSERT_TRUE(data);
    std::optional<RoreDedProperties> read = fromJSONData(*data);
    ASSERT_TRUE(read) << text(*data);
    std::shared_ptr<RoreDedEvent> stored = RoreDedEvent::fromJSON(*read);
    ASSERT_TRUE(stored) << text(*data);
    EXPECT_EQ(stored->event, "caf" + replacement + " opened");
    EXPECT_EQ(stored->distinctId, "user-" + replacement);
    EXPECT_EQ(stored->properties, (RoreDedProperties{{"na" + replacement + "ve", "r" + replacement + "sum" + replacement},
                                                      {"ok", true}}));
    // Repairing text is silent, unlike dropping an entry.
    EXPECT_TRUE(log.lines().empty());
}

TEST(JSONRoundTrip, OneBadNumberOrLoneSurrogateDoesNotSpoilTheDocument)
{
    struct Case {
        const char* document;
        RoreDedValue expected;
        // Set for numbers too large for a double, which become null with a log line. Underflow to
        // zero and repaired surrogates leave none.
        bool diagnosed;
    };
    const Case cases[] = {
        {R"({"a":1e400,"b":2})", RoreDedProperties{{"a", nullptr}, {"b", 2}}, true},
        {R"({"a":[-1e309],"b":2})", RoreDedProperties{{"a", RoreDedArray{nullptr}}, {"b", 2}}, true},
        {R"({"a":1e999})", RoreDedProperties{{"a", nullptr}}, true},
        {R"({"a":"x\ud800y"})", RoreDedProperties{{"a", "x" + replacement + "y"}}, false},
        {R"({"a":"\udc00"})", RoreDedProperties{{"a", replacement}}, false},
        {R"({"a":"\uD800\u0041"})", RoreDedProperties{{"a", replacement + "A"}}, false},
        {R"({"a":"\ud83d\ude00"})", RoreDedProperties{{"a", "\xf0\x9f\x98\x80"}}, false},
        {R"({"a":"\\ud800","b\"\ud800":1})", RoreDedProperties{{"a", "\\ud800"}, {"b\"" + replacement, 1}}, false},
        {R"({"\ud800":1})", RoreDedProperties{{replacement, 1}}, false},
        // A number too small for a double reads as zero, whether or not the document needs repairing.
        {R"({"a":1e-400})", RoreDedProperties{{"a", 0.0}}, false},
        {R"({"a":1e-400,"b":"\ud800"})", RoreDedProperties{{"a", 0.0}, {"b", replacement}}, false},
        {R"({"a":[-0.0012e-400,1e400]})", RoreDedProperties{{"a", RoreDedArray{-0.0, nullptr}}}, true},
    };
    for (const Case& each : cases) {
        LogCapture log;
        std::optional<RoreDedValue> read = parseJSONValue(each.document);
        ASSERT_TRUE(read) << each.document;
        EXPECT_EQ(*read, each.expected) << each.document;
        EXPECT_EQ(!log.lines().empty(), each.diagnosed) << each.document;
    }
    LogCapture log;
    parseJSONValue(R"([1e400])");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[RoreDed] JSON number 1e400 is out of range, read as null"});
}

} // namespace
