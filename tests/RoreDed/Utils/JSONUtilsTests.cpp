/*
 * Checks the JSON helpers one at a time: sanitizing a dictionary, writing it, reading it back,
 * merging two of them and extracting a push payload. Sanitizing comes before writing, so the
 * entries it converts or drops decide what toJSONData emits. Reading is stricter than writing, as
 * it refuses malformed text and excess nesting by returning nothing. Tables of cases drive the
 * sanitizing and merging tests, and LogCapture shows which refusals also leave a diagnostic.
 */
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Support/ValueBuilders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

// One value stored under "key" and what sanitizing should make of it.
struct SanitizeCase {
    const char* name;
    RoreDedValue input;
    // An optional holding a null value is not the same as an empty one: the "null" case is kept as
    // JSON null, while "notANumber" is dropped.
    std::optional<RoreDedValue> kept; // nothing when the entry is dropped
};

class SanitizeDictionary : public testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeDictionary, KeepsConvertsOrDropsEachTopLevelEntry)
{
    LogCapture log;
    const SanitizeCase& parameters = GetParam();
    // The second entry is a control: whatever happens to "key", its neighbour must come through
    // unchanged.
    auto sanitized = sanitizeDictionary(RoreDedProperties{{"key", parameters.input}, {"other", "stays"}});
    ASSERT_TRUE(sanitized);
    EXPECT_EQ(sanitized->at("other"), RoreDedValue("stays"));
    if (parameters.kept) {
        ASSERT_TRUE(sanitized->contains("key"));
        EXPECT_EQ(sanitized->at("key"), *parameters.kept);
        EXPECT_TRUE(log.lines().empty());
    } else {
        EXPECT_FALSE(sanitized->contains("key"));
        // Comparing the whole list also proves that a drop is logged once, even when the offending
        // value lies deep inside the entry.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"[RoreDed] property: key isn't serializable, dropping the item"}));
    }
}

// Dates and URLs turn into text when they are the entry itself, but inside an array or dictionary
// they make the whole entry unserializable, as a NaN does. Bad UTF-8 is repaired at any depth, in
// keys too. The overlong pair c0 af yields two replacement characters, one for each byte, while
// the cut-off c3 at the end of "caf" yields one.
INSTANTIATE_TEST_SUITE_P(
    JSONUtils, SanitizeDictionary,
    testing::Values(
        SanitizeCase{"text", "hello", RoreDedValue("hello")}, SanitizeCase{"boolean", true, RoreDedValue(true)},
        SanitizeCase{"integer", -42, RoreDedValue(-42)},
        SanitizeCase{"unsigned", uint64_t(18446744073709551615u), RoreDedValue(uint64_t(18446744073709551615u))},
        SanitizeCase{"double", 1.5, RoreDedValue(1.5)}, SanitizeCase{"float", 2.5f, RoreDedValue(2.5)},
        SanitizeCase{"null", nullptr, RoreDedValue(nullptr)},
        SanitizeCase{"nestedJSON", RoreDedProperties{{"a", RoreDedArray{1, "b", nullptr}}},
                     RoreDedValue(RoreDedProperties{{"a", RoreDedArray{1, "b", nullptr}}})},
        SanitizeCase{"date", someDate, RoreDedValue("2024-01-02T03:04:05Z")},
        SanitizeCase{"url", *RoreDedURL::parse("https://example.com/a?b=c"), RoreDedValue("https://example.com/a?b=c")},
        SanitizeCase{"notANumber", notANumber, std::nullopt}, SanitizeCase{"infinity", infinity, std::nullopt},
        SanitizeCase{"minusInfinity", -infinity, std::nullopt},
        SanitizeCase{"uuid", *RoreDedUUID::fromString("0190a8e2-7b3c-7d4e-8f00-1a2b3c4d5e6f"), std::nullopt},
        SanitizeCase{"object", RoreDedOpaque{"Widget", std::make_shared<int>(1)}, std::nullopt},
        SanitizeCase{"invalidUTF8", std::string("caf\xc3"), RoreDedValue("caf\xef\xbf\xbd")},
        SanitizeCase{"overlongUTF8", std::string("\xc0\xaf"), RoreDedValue("\xef\xbf\xbd\xef\xbf\xbd")},
        SanitizeCase{"nanInArray", RoreDedArray{1.0, notANumber}, std::nullopt},
        SanitizeCase{"dateInDictionary", RoreDedProperties{{"when", someDate}}, std::nullopt},
        SanitizeCase{"urlDeepInArray", RoreDedArray{RoreDedArray{*RoreDedURL::parse("https://example.com")}}, std::nullopt},
        SanitizeCase{"invalidUTF8Key", RoreDedProperties{{std::string("\xff"), 1}},
                     RoreDedValue(RoreDedProperties{{"\xef\xbf\xbd", 1}})},
        SanitizeCase{"invalidUTF8DeepInArray", RoreDedArray{RoreDedArray{std::string("a\x80")}},
                     RoreDedValue(RoreDedArray{RoreDedArray{"a\xef\xbf\xbd"}})}),
    [](const testing::TestParamInfo<SanitizeCase>& info) { return std::string(info.param.name); });

// Nothing to send is reported as no result, not as an empty object "{}", so callers have to test
// the optional before using it.
TEST(JSONUtils, AnEmptyOrMissingDictionaryIsNothing)
{
    EXPECT_FALSE(sanitizeDictionary(RoreDedProperties{}));
    EXPECT_FALSE(sanitizeDictionary(std::nullopt));
    EXPECT_FALSE(toJSONData(RoreDedProperties{}));
    EXPECT_FALSE(toJSONData(std::nullopt));
}

TEST(JSONUtils, WritesCompactJSONWithSortedKeysAfterSanitising)
{
    LogCapture log;
    auto data = toJSONData(RoreDedProperties{{"b", 1}, {"a", RoreDedArray{true, nullptr, 0.5}}, {"bad", notANumber},
                                             {"c", someDate}, {"d", "quote \" and \xc3\xa9"}});
    ASSERT_TRUE(data);
    EXPECT_EQ(text(*data), R"({"a":[true,null,0.5],"b":1,"c":"2024-01-02T03:04:05Z","d":"quote \" and é"})");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[RoreDed] property: bad isn't serializable, dropping the item"}));
}

TEST(JSONUtils, ReadsOnlyDocumentsWhoseTopLevelIsAnObject)
{
    auto dictionary = fromJSONData(std::string_view(R"({"a":1,"b":[1.5,"x",null,false],"c":{"d":18446744073709551615}})"));
    ASSERT_TRUE(dictionary);
    // 18446744073709551615 is the largest uint64_t and does not fit an int64_t, so it has to come
    // back as an unsigned integer and not as a rounded double.
    EXPECT_EQ(*dictionary, (RoreDedProperties{{"a", 1},
                                              {"b", RoreDedArray{1.5, "x", nullptr, false}},
                                              {"c", RoreDedProperties{{"d", uint64_t(18446744073709551615u)}}}}));
    // Complete JSON values that are not objects are refused just like broken text: a cut-off
    // object, trailing words, an empty document and single quotes.
    for (const char* document : {"[1,2]", "\"text\"", "42", "null", "{\"a\":", "{\"a\":1} trailing", "", "{'a':1}"})
        EXPECT_FALSE(fromJSONData(std::string_view(document))) << document;
}

TEST(JSONUtils, RefusesDocumentsWithInvalidText)
{
    // A raw ff byte fails the whole document. The reader does not repair bytes, although the
    // writer does and the reader itself mends lone surrogate escapes.
    EXPECT_FALSE(fromJSONData(std::string_view("{\"a\":\"\xff\"}")));
}

TEST(JSONUtils, LetsTheLastOfDuplicateKeysWin)
{
    // Reading differs here from sanitizing, where two top-level keys that become equal through
    // repair keep the first usable value.
    EXPECT_EQ(fromJSONData(std::string_view(R"({"a":1,"a":2})")), (RoreDedProperties{{"a", 2}}));
}

TEST(JSONUtils, LimitsTheNestingOfUntrustedDocuments)
{
    // Builds depth objects around the number 1, so nested(2) is {"a":{"a":1}}.
    auto nested = [](int depth) {
        std::string document;
        for (int level = 0; level < depth; ++level)
            document += "{\"a\":";
        document += "1";
        for (int level = 0; level < depth; ++level)
            document += "}";
        return document;
    };
    // The limit is inclusive: a document exactly that deep is read and one level more is refused.
    EXPECT_TRUE(fromJSONData(std::string_view(nested(roreded::maximumJSONNestingDepth))));
    EXPECT_FALSE(fromJSONData(std::string_view(nested(roreded::maximumJSONNestingDepth + 1))));
    // A million open brackets must end in a plain refusal, which a parser recursing once per
    // bracket could fail to reach before its stack ran out.
    EXPECT_FALSE(parseJSONValue(std::string(1'000'000, '[')));
}

TEST(JSONUtils, RoundTripsThroughItsOwnOutput)
{
    RoreDedProperties original{{"event", "$identify"}, {"n", -7}, {"x", 0.1}, {"list", RoreDedArray{"a", 2}}};
    auto data = toJSONData(original);
    ASSERT_TRUE(data);
    // Equality holds for 0.1 because the writer emits enough digits to recover the same double.
    EXPECT_EQ(fromJSONData(*data), original);
}

// The policy under test and the dictionary that merging "second" into "first" should give.
struct MergeCase {
    const char* name;
    MergePolicy policy;
    RoreDedProperties expected;
};

class MergePolicies : public testing::TestWithParam<MergeCase> {};

// The policy matters for "shared" alone, as "onlyFirst" and "onlySecond" end up in the result
// under both policies.
TEST_P(MergePolicies, DecideOnlyKeysInBothDictionaries)
{
    const RoreDedProperties first{{"shared", "first"}, {"onlyFirst", 1}};
    const RoreDedProperties second{{"shared", "second"}, {"onlySecond", 2}};
    RoreDedProperties copiedInto = first;
    mergeProperties(copiedInto, second, GetParam().policy);
    EXPECT_EQ(copiedInto, GetParam().expected);
    RoreDedProperties movedInto = first;
    // The second argument is a temporary this time, whose contents a merge may move out, and the
    // result has to match the one from the const dictionary.
    mergeProperties(movedInto, RoreDedProperties(second), GetParam().policy);
    EXPECT_EQ(movedInto, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    JSONUtils, MergePolicies,
    testing::Values(MergeCase{"keepExisting", MergePolicy::keepExisting,
                              {{"shared", "first"}, {"onlyFirst", 1}, {"onlySecond", 2}}},
                    MergeCase{"newWins", MergePolicy::newWins, {{"shared", "second"}, {"onlyFirst", 1}, {"onlySecond", 2}}}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(JSONUtils, ReadsThePushPayloadFromADictionaryOrJSONText)
{
    LogCapture log;
    RoreDedProperties payload{{"campaign", "x"}};
    EXPECT_EQ(rorededPayload(RoreDedValue(payload)), payload);
    EXPECT_EQ(rorededPayload(RoreDedValue(R"({"campaign":"x"})")), payload);
    EXPECT_FALSE(rorededPayload(std::nullopt));
    EXPECT_FALSE(rorededPayload(RoreDedValue(42)));
    // A missing payload or one of another type, such as 42, is ignored silently. This check has to
    // come before the next call, which does log.
    EXPECT_TRUE(log.lines().empty());
    // Text that parses as JSON but is not an object gets a diagnostic, since a string was
    // evidently meant to carry a payload.
    EXPECT_FALSE(rorededPayload(RoreDedValue("[1,2]")));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[RoreDed] Push notification 'roreded' payload is not a JSON object; ignoring."}));
}
