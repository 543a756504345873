// Every road to JSON against fixed texts and diagnostics for tricky values: the one-pass writer, and the sanitised
// copy written as a tree by the JSON library.
#include "RoreDed/Models/RoreDedEvent.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "Support/ChildProgram.h"
#include "Support/TemporaryDirectory.h"
#include "RoreDed/Support/ValueBuilders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string_view>

namespace {

// What one way of writing produced: the JSON text, empty when nothing was written, and the log
// lines in the order they appeared.
struct Written {
    std::string text;
    std::vector<std::string> diagnostics;
};

std::string repeated(std::string_view piece, int times)
{
    std::string text;
    for (int time = 0; time < times; ++time)
        text += piece;
    return text;
}

// Builds the log line for a dropped entry. The key is given in its repaired form, because that is
// how the diagnostic shows it.
std::string dropping(std::string_view key)
{
    return "[RoreDed] property: " + std::string(key) + " isn't serializable, dropping the item";
}

// Runs the one-pass writer. The capture opens before toJSONData and is read after it, so it holds
// the diagnostics of this call.
Written written(const RoreDedProperties& dictionary)
{
    LogCapture log;
    std::optional<RoreDedData> data = toJSONData(dictionary);
    return {data ? text(*data) : "", log.lines()};
}

// The sanitised copy written as a tree by the JSON library.
Written writtenThroughTree(const RoreDedProperties& dictionary)
{
    // One capture spans both steps, since sanitizing logs some drops and toJson may log others.
    // value() throws when sanitizing returns nothing, as it does for an empty dictionary, so no
    // case may be empty.
    LogCapture log;
    std::optional<nlohmann::json> json = RoreDedValue(sanitizeDictionary(dictionary).value()).toJson();
    return {json ? json->dump() : "", log.lines()};
}

// A dictionary with a single expectation that both ways of writing must meet.
struct WriterCase {
    const char* name;
    RoreDedProperties dictionary;
    Written expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WriterCase. Without it a failure would print the bytes of the structure.
void PrintTo(const WriterCase& writerCase, std::ostream* out)
{
    *out << writerCase.name;
}

std::string allControlCharacters()
{
    std::string text;
    // Starts at NUL, which appending a single char keeps. Building the text from a C string would
    // end it there.
    for (char character = 0; character < 0x20; ++character)
        text += character;
    return text + "\x7f \" \\ /";
}

const std::string escapedControlCharacters =
    R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
    R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
    "\x7f" R"( \" \\ /)";

// The position of a case matters: WritesAnEventAsItsDictionaryFormIsWritten picks entries 3, 6 and
// 11 by index, so add new cases at the end. Expected diagnostics follow the sorted keys and not
// the order of the initializers. The dictionary itself is level 1 of 128, so 127 nested arrays fit
// below it and 128 do not.
const WriterCase writerCases[] = {
    {"scalars",
     {{"null", nullptr}, {"yes", true}, {"no", false}, {"text", "plain"}, {"empty", ""}},
     {R"({"empty":"","no":false,"null":null,"text":"plain","yes":true})", {}}},
    {"integers",
     {{"zero", 0},
      {"min", std::numeric_limits<int64_t>::min()},
      {"max", std::numeric_limits<int64_t>::max()},
      {"unsigned", std::numeric_limits<uint64_t>::max()},
      {"negative", -1}},
     {R"({"max":9223372036854775807,"min":-9223372036854775808,"negative":-1,"unsigned":18446744073709551615,"zero":0})",
      {}}},
    {"doubles",
     {{"a", 0.0},
      {"b", -0.0},
      {"c", 1.0},
      {"d", 0.1},
      {"e", 1e300},
      {"f", 5e-324},
      {"g", std::numeric_limits<double>::max()},
      {"h", 123456789012345680.0},
      {"i", -2.5e-7},
      {"j", 2.5f},
      {"k", 1e15},
      {"l", 1e16}},
     {R"({"a":0.0,"b":-0.0,"c":1.0,"d":0.1,"e":1e+300,"f":5e-324,"g":1.7976931348623157e+308,)"
      R"("h":1.2345678901234568e+17,"i":-2.5e-07,"j":2.5,"k":1e+15,"l":1e+16})",
      {}}},
    {"non-finite numbers",
     {{"nan", notANumber},
      {"inArray", RoreDedArray{1, infinity}},
      {"inDictionary", RoreDedProperties{{"x", -infinity}, {"y", 1}}},
      {"kept", 1}},
     {R"({"kept":1})", {dropping("inArray"), dropping("inDictionary"), dropping("nan")}}},
    {"escapes",
     {{allControlCharacters(), allControlCharacters()}},
     {"{\"" + escapedControlCharacters + "\":\"" + escapedControlCharacters + "\"}", {}}},
    {"unicode",
     {{"\xc3\xa9", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8 \xef\xbf\xbf"}},
     {"{\"\xc3\xa9\":\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8 \xef\xbf\xbf\"}", {}}},
    {"invalid UTF-8",
     {{"lone", "a\xff" "b"},
      {"truncated", "\xe2\x82"},
      {"overlong", "\xc0\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"beyond", "\xf4\x90\x80\x80"},
      {"nested", RoreDedProperties{{"k\xfe", RoreDedArray{"\x80", RoreDedProperties{{"\xc3", "\xe9"}}}}}}},
     {R"({"beyond":"����","lone":"a�b","nested":{"k�":["�",{"�":"�"}]},"overlong":"��","surrogate":"���",)"
      R"("truncated":"��"})",
      {}}},
    {"keys meeting once repaired, first kept wins at the top",
     {{"a\xfe", notANumber}, {"a\xff", 2}, {"b\xfe", 3}, {"b\xff", 4}, {"\xef\xbf\xbd", 5}},
     {R"({"a�":2,"b�":3,"�":5})", {dropping("a�")}}},
    {"keys meeting once repaired, last wins below",
     {{"n", RoreDedProperties{{"a\xfe", 1}, {"a\xff", 2}, {"b", 3}}},
      {"m", RoreDedProperties{{"a\xfe", notANumber}, {"a\xff", 2}}},
      {"o", RoreDedProperties{{"a\xfe", 1}, {"a\xff", notANumber}}}},
     {R"({"m":{"a�":2},"n":{"a�":2,"b":3}})", {dropping("o")}}},
    {"dates, URLs and other objects",
     {{"date", someDate},
      {"url", *RoreDedURL::parse("https://example.com/a?b=c")},
      {"uuid", RoreDedUUID::v7()},
      {"opaque", RoreDedOpaque{"Thing", std::make_shared<int>(1)}},
      {"nestedDate", RoreDedArray{someDate}},
      {"nestedURL", RoreDedProperties{{"u", *RoreDedURL::parse("https://example.com")}}}},
     {R"({"date":"2024-01-02T03:04:05Z","url":"https://example.com/a?b=c"})",
      {dropping("nestedDate"), dropping("nestedURL"), dropping("opaque"), dropping("uuid")}}},
    {"empty containers",
     {{"array", RoreDedArray{}}, {"dictionary", RoreDedProperties{}}, {"both", RoreDedArray{RoreDedProperties{}}}},
     {R"({"array":[],"both":[{}],"dictionary":{}})", {}}},
    {"arrays at the depth limit",
     {{"fits", nestedArrays(127)}, {"over", nestedArrays(128)}, {"overWithNaN", nestedArrays(200, notANumber)}},
     {R"({"fits":)" + repeated("[", 127) + "1" + repeated("]", 127) + "}", {dropping("over"), dropping("overWithNaN")}}},
    {"dictionaries at the depth limit",
     {{"fits", nestedDictionaries(127)},
      {"over", nestedDictionaries(128)},
      {"far", nestedDictionaries(300)},
      {"mixed", RoreDedProperties{{"deep", nestedArrays(130)},
                                  {"deepWithNaN", nestedArrays(130, notANumber)},
                                  {"deepUnderBadKey\xff", nestedDictionaries(140)},
                                  {"shallow", RoreDedArray{1, RoreDedProperties{{"x", 2}}}},
                                  {"bad", notANumber}}},
      {"array of deep dictionaries", RoreDedArray{nestedDictionaries(126), nestedDictionaries(127)}}},
     {R"({"far":{},"fits":)" + repeated(R"({"d":)", 127) + "1" + repeated("}", 127) + R"(,"over":{}})",
      {dropping("array of deep dictionaries"), dropping("d"), dropping("deep"), dropping("deepUnderBadKey�"),
       dropping("deepWithNaN"), dropping("mixed"), dropping("d")}}},
};

// Runs each entry of writerCases through both tests below, which share the expected text and
// diagnostics.
class JSONWriter : public testing::TestWithParam<WriterCase> {};

// Keys that become equal through repair show the order of work. At the top the first usable value
// wins: a\xfe holds NaN and is dropped with a log line, then a\xff supplies 2. Further down the
// last value wins before it is judged, so in "m" the NaN is replaced by 2 without a word, while in
// "o" the NaN comes last and costs the whole entry.
TEST_P(JSONWriter, WritesTheExpectedTextAndDiagnostics)
{
    Written actual = written(GetParam().dictionary);
    EXPECT_EQ(actual.text, GetParam().expected.text);
    EXPECT_EQ(actual.diagnostics, GetParam().expected.diagnostics);
}

// Depth is handled alike on both ways. A dictionary that is too deep loses the member that does
// not fit, so "far" and "over" become {} with "d" logged for each. An array cannot lose an
// element, so one dictionary of 127 levels inside it drops the whole entry.
TEST_P(JSONWriter, TheTreeOfTheSanitisedCopyWritesTheSame)
{
    Written actual = writtenThroughTree(GetParam().dictionary);
    EXPECT_EQ(actual.text, GetParam().expected.text);
    EXPECT_EQ(actual.diagnostics, GetParam().expected.diagnostics);
}

// Test names may hold just letters, digits and underscores, so "non-finite numbers" becomes
// non_finite_numbers. Case names must still differ after this replacement, because GoogleTest
// rejects duplicates.
INSTANTIATE_TEST_SUITE_P(JSONUtils, JSONWriter, testing::ValuesIn(writerCases), [](const auto& info) {
    std::string name;
    // The cast below is needed because std::isalnum is undefined for negative char values.
    for (char character : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(character)) ? character : '_';
    return name;
});

TEST(JSONWriter, WritesWhatAStrictIndependentParserReads)
{
    TemporaryDirectory folder;
    std::filesystem::path documents = folder.path() / "documents.jsonl";
    {
        // The inner block closes the stream, so the lines are on disk before Python opens the
        // file. One document per line works because the writer escapes newlines inside strings.
        std::ofstream file(documents, std::ios::binary);
        for (const WriterCase& each : writerCases)
            file << written(each.dictionary).text << '\n';
    }
    // Strict UTF-8, no NaN or infinities, every line one object.
    const char* check = "import json, sys\n"
                        "def refuse(name): raise ValueError(name)\n"
                        "for line in open(sys.argv[1], encoding='utf-8', errors='strict'):\n"
                        "    assert isinstance(json.loads(line, parse_constant=refuse), dict), line\n";
    // Python calls parse_constant for NaN, Infinity and -Infinity, which its parser would
    // otherwise accept. The test needs python3 on the path.
    EXPECT_EQ(runProgram({"python3", "-c", check, documents.string()}), 0);
}

TEST(JSONWriter, WritesAnEventAsItsDictionaryFormIsWritten)
{
    // Joins the invalid UTF-8 case with the arrays at the depth limit. Their keys do not overlap,
    // so merge loses none of them. Inside an event the properties sit one level lower, so "fits"
    // with its 127 arrays now reaches level 129 and is dropped too.
    RoreDedProperties tricky = writerCases[6].dictionary;
    tricky.merge(RoreDedProperties(writerCases[11].dictionary));
    for (const RoreDedProperties& properties : {tricky, writerCases[3].dictionary, RoreDedProperties{}}) {
        for (const std::optional<std::string>& apiKey : {std::optional<std::string>(), std::optional<std::string>("phc_\"key")}) {
            RoreDedEvent event("caf\xe9\n", "user-\xe9", properties, someDate, RoreDedUUID::v7(), apiKey);
            // Computed before the next capture opens, so the diagnostics of the dictionary form do
            // not mix with those of jsonData.
            Written expected = written(event.toJSON());
            LogCapture log;
            EXPECT_EQ(text(event.jsonData()), expected.text);
            EXPECT_EQ(log.lines(), expected.diagnostics);
        }
    }
}

} // namespace
