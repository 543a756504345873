/*
 * Checks how presets turn into JSON and back, singly and as a list, and what the built-in presets
 * contain. Most decoding tests take one valid document, change one thing in it and look at whether
 * a preset still comes out. Failure is reported in both directions as an empty optional, and one
 * bad element empties the result for the whole list. The last test has Python read the stored
 * form, so the format is not judged by this program's own decoder alone.
 */
#include "Models/ConversionPreset.h"

#include "Support/CommaDecimalLocale.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>

using nlohmann::json;

namespace {

// Parses a new document on each call, so a test can alter its copy freely. The kilobytes, the
// quality and the scale differ from those of every built-in preset, so a decoder that fell back on
// those would be noticed.
json validDocument()
{
    return json::parse(R"({
        "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        "name": "Thumbnails",
        "outputFormat": "JPG",
        "compressionMode": "Quality %",
        "targetPreset": "Manual",
        "customTargetKB": 42,
        "qualityFactor": 0.65,
        "dimensionScale": "50%"
    })");
}

// One edit to a valid document, with a label that names the case when a check fails. The edit
// takes the document by reference so that it can even replace it with something that is no object.
struct DocumentCase {
    const char* description;
    std::function<void(json&)> change;
};

} // namespace

TEST(ConversionPreset, DecodesEveryFieldOfAValidDocument)
{
    const std::optional<ConversionPreset> preset = presetFromJson(validDocument());
    ASSERT_TRUE(preset);
    EXPECT_EQ(preset->id.toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(preset->name, "Thumbnails");
    EXPECT_EQ(preset->outputFormat, OutputFormat::jpg);
    EXPECT_EQ(preset->compressionMode, CompressionMode::quality);
    EXPECT_EQ(preset->targetPreset, TargetKBPreset::manual);
    EXPECT_EQ(preset->customTargetKB, 42);
    EXPECT_EQ(preset->qualityFactor, 0.65);
    EXPECT_EQ(preset->dimensionScale, DimensionScale::half);
}

// Every field is required, with the right JSON type and the exact option text. The kilobytes must
// be a whole number that fits a signed 64-bit integer: 9223372036854775808 is one more than the
// largest, so it is refused, not wrapped round.
TEST(ConversionPreset, RejectsDocumentsWithAMissingOrMistypedField)
{
    const DocumentCase cases[] = {
        {"no dimensionScale", [](json& d) { d.erase("dimensionScale"); }},
        {"no id", [](json& d) { d.erase("id"); }},
        {"no name", [](json& d) { d.erase("name"); }},
        {"no qualityFactor", [](json& d) { d.erase("qualityFactor"); }},
        {"lower-case format text", [](json& d) { d["outputFormat"] = "png"; }},
        {"target without the blank after <", [](json& d) { d["targetPreset"] = "<500 KB"; }},
        {"mode with different case", [](json& d) { d["compressionMode"] = "quality %"; }},
        {"scale with a trailing blank", [](json& d) { d["dimensionScale"] = "50% "; }},
        {"id that is no UUID", [](json& d) { d["id"] = "not-a-uuid"; }},
        {"id without hyphens", [](json& d) { d["id"] = "E621E1F8C36C495A93FC0C247A3E6E5F"; }},
        {"id as a number", [](json& d) { d["id"] = 7; }},
        {"name as a number", [](json& d) { d["name"] = 3; }},
        {"name as null", [](json& d) { d["name"] = nullptr; }},
        {"fractional kilobytes", [](json& d) { d["customTargetKB"] = 500.5; }},
        {"kilobytes as text", [](json& d) { d["customTargetKB"] = "500"; }},
        {"kilobytes beyond 64 bits", [](json& d) { d["customTargetKB"] = 9223372036854775808ull; }},
        {"kilobytes far beyond 64 bits", [](json& d) { d["customTargetKB"] = 1e30; }},
        {"quality as text", [](json& d) { d["qualityFactor"] = "0.8"; }},
        {"quality as boolean", [](json& d) { d["qualityFactor"] = true; }},
        {"format as array", [](json& d) { d["outputFormat"] = json::array({"PNG"}); }},
        {"not an object", [](json& d) { d = json::array(); }},
    };
    for (const DocumentCase& c : cases) {
        json document = validDocument();
        c.change(document);
        // A new string for each case, so a reason left by an earlier case cannot satisfy the check
        // below.
        std::string whyNot;
        EXPECT_EQ(presetFromJson(document, &whyNot), std::nullopt) << c.description;
        EXPECT_FALSE(whyNot.empty()) << c.description;
    }
}

// Unknown keys are ignored, and numbers are not checked for sensible range, so a quality of 5 or
// -3 kilobytes still decodes. A number written as 42.0 counts as whole, unlike the 500.5 refused
// above.
TEST(ConversionPreset, AcceptsDocumentsThatDifferOnlyInHarmlessWays)
{
    const DocumentCase cases[] = {
        {"a ninth key", [](json& d) { d["favourite"] = true; }},
        {"lower-case id", [](json& d) { d["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"; }},
        {"mixed-case id", [](json& d) { d["id"] = "e621E1F8-c36c-495A-93fc-0C247A3E6E5F"; }},
        {"quality out of range", [](json& d) { d["qualityFactor"] = 5; }},
        {"negative kilobytes", [](json& d) { d["customTargetKB"] = -3; }},
        {"whole kilobytes written with a fraction", [](json& d) { d["customTargetKB"] = 42.0; }},
        {"empty name", [](json& d) { d["name"] = ""; }},
    };
    for (const DocumentCase& c : cases) {
        json document = validDocument();
        c.change(document);
        const std::optional<ConversionPreset> preset = presetFromJson(document);
        ASSERT_TRUE(preset) << c.description;
        // Ids are read in either case but come out in capitals, so all three spellings give the
        // same text.
        EXPECT_EQ(preset->id.toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F") << c.description;
    }
}

TEST(ConversionPreset, IntegerQualityReadsAsADouble)
{
    json document = validDocument();
    // JSON written by hand or by another program may leave out the fraction, so a number of
    // integer type has to be accepted too.
    document["qualityFactor"] = 1;
    EXPECT_EQ(presetFromJson(document)->qualityFactor, 1.0);
}

// The values are picked to be hard to carry over: non-ASCII letters and quotes, an empty name, the
// smallest 64-bit integer, and 0.1 + 0.2, which is not the same double as 0.3 and survives only if
// enough digits are written.
TEST(ConversionPreset, EncodingAndDecodingGivesAnEqualPreset)
{
    const ConversionPreset presets[] = {
        {Uuid::random(), "Ünïcødé \"quoted\" / slashed", OutputFormat::tiff, CompressionMode::quality,
         TargetKBPreset::mb2, -7, 0.1 + 0.2, DimensionScale::max1280},
        {Uuid::random(), "", OutputFormat::bmp, CompressionMode::targetKB, TargetKBPreset::manual, INT64_MIN, 1e-300,
         DimensionScale::max1920},
    };
    for (const ConversionPreset& preset : presets) {
        const std::optional<json> encoded = presetToJson(preset);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(encoded->size(), 8u);
        // Going through dump and parse tests the written text, not just the JSON object in memory.
        EXPECT_EQ(presetFromJson(json::parse(encoded->dump())), preset);
    }
}

TEST(ConversionPreset, FirstBuiltInPresetEncodesWithItsExactTexts)
{
    const json encoded = *presetToJson(ConversionPreset::builtInDefaults().front());
    EXPECT_EQ(encoded["name"], "Web PNG (<500KB)");
    EXPECT_EQ(encoded["outputFormat"], "PNG");
    EXPECT_EQ(encoded["compressionMode"], "Target Size (KB)");
    EXPECT_EQ(encoded["targetPreset"], "< 500 KB");
    EXPECT_EQ(encoded["customTargetKB"], 500);
    EXPECT_EQ(encoded["qualityFactor"], 0.8);
    EXPECT_EQ(encoded["dimensionScale"], "Original");
    // Looks at the text itself, because a longer spelling such as 0.80000000000000004 would read
    // back as the same double and pass the check above.
    EXPECT_NE(encoded.dump().find("\"qualityFactor\":0.8"), std::string::npos) << encoded.dump();
    const std::string id = encoded["id"];
    EXPECT_EQ(id, ConversionPreset::builtInDefaults().front().id.toString());
}

TEST(ConversionPreset, BuiltInPresetsAreTheFourDefaultsWithStableIds)
{
    const std::vector<ConversionPreset>& first = ConversionPreset::builtInDefaults();
    const std::vector<ConversionPreset>& second = ConversionPreset::builtInDefaults();
    EXPECT_EQ(first, second);
    ASSERT_EQ(first.size(), 4u);
    // Equality includes the id, so the expected presets borrow the ids from the list itself. The
    // comparison is then about the other seven fields.
    const ConversionPreset expected[] = {
        {first[0].id, "Web PNG (<500KB)", OutputFormat::png, CompressionMode::targetKB, TargetKBPreset::kb500, 500, 0.8,
         DimensionScale::original},
        {first[1].id, "High Quality JPG (85%)", OutputFormat::jpg, CompressionMode::quality, TargetKBPreset::kb500, 500,
         0.85, DimensionScale::original},
        {first[2].id, "Small Web Image (<100KB)", OutputFormat::png, CompressionMode::targetKB,
         TargetKBPreset::under100, 100, 0.8, DimensionScale::original},
        {first[3].id, "HEIC Compressed", OutputFormat::heic, CompressionMode::targetKB, TargetKBPreset::kb500, 500, 0.8,
         DimensionScale::original},
    };
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(first[i], expected[i]) << i;
    EXPECT_NE(first[0].id, first[1].id);
}

TEST(ConversionPreset, PresetsWithTheSameSettingsButDifferentIdsDiffer)
{
    ConversionPreset a = ConversionPreset::builtInDefaults()[0];
    ConversionPreset b = a;
    EXPECT_EQ(a, b);
    b.id = Uuid::random();
    EXPECT_NE(a, b);
}

// JSON has no way to write NaN or infinity, so encoding gives nullopt. In a list, one such preset
// is enough to leave the whole list without a JSON form, even beside a good one.
TEST(ConversionPreset, APresetWithoutAFiniteQualityHasNoJsonForm)
{
    ConversionPreset preset = ConversionPreset::builtInDefaults()[0];
    preset.qualityFactor = std::nan("");
    EXPECT_EQ(presetToJson(preset), std::nullopt);
    EXPECT_EQ(encodePresets({ConversionPreset::builtInDefaults()[1], preset}), std::nullopt);
    preset.qualityFactor = INFINITY;
    EXPECT_EQ(presetToJson(preset), std::nullopt);
}

TEST(ConversionPreset, AListIsOneArrayAndOneBadElementSpoilsIt)
{
    const std::vector<ConversionPreset>& builtIns = ConversionPreset::builtInDefaults();
    const std::string bytes = *encodePresets(builtIns);
    EXPECT_EQ(decodePresets(bytes), builtIns);
    // An empty list is a valid result and differs from nullopt, which stands for bytes that could
    // not be decoded.
    EXPECT_EQ(decodePresets("[]"), std::vector<ConversionPreset>{});

    json array = json::parse(bytes);
    // The third of four elements gets an unknown format. The result is nullopt, not the three good
    // presets.
    array[2]["outputFormat"] = "WEBP";
    EXPECT_EQ(decodePresets(array.dump()), std::nullopt);
    // These cover empty input, other JSON types, broken syntax, an array whose element is no
    // object, and bytes that are not UTF-8.
    for (const char* notAList : {"", "{}", "null", "[", "\"text\"", "[1]", "\xff\xfe"})
        EXPECT_EQ(decodePresets(notAList), std::nullopt) << notAList;
}

TEST(ConversionPreset, ANameThatIsNotUtf8MakesTheListUnencodableInsteadOfThrowing)
{
    ConversionPreset preset = ConversionPreset::builtInDefaults()[0];
    // 0xFF never occurs in UTF-8. By default nlohmann's dump throws on such a string, so the
    // encoder has to turn that into nullopt for its callers.
    preset.name = "bad \xff byte";
    EXPECT_EQ(encodePresets({preset}), std::nullopt);
}

TEST(ConversionPreset, JsonNumbersIgnoreADecimalCommaLocale)
{
    CommaDecimalLocale locale;
    // Without a comma locale in force the rest would pass and prove nothing, so the test fails
    // here instead.
    ASSERT_TRUE(locale.isActive()) << locale.whyNot();
    ConversionPreset preset = ConversionPreset::builtInDefaults()[1];
    const std::string bytes = *encodePresets({preset});
    EXPECT_NE(bytes.find("\"qualityFactor\":0.85"), std::string::npos) << bytes;
    EXPECT_EQ(decodePresets(bytes), std::vector<ConversionPreset>{preset});
}

TEST(ConversionPreset, AnIndependentJsonReaderSeesTheStoredForm)
{
    TemporaryDirectory folder;
    const std::filesystem::path stored = folder / "presets.json";
    // The unnamed stream closes at the end of this statement, so Python finds the complete file.
    std::ofstream(stored, std::ios::binary) << *encodePresets(ConversionPreset::builtInDefaults());
    // Python's own JSON module reads the array and prints one line per preset in a fixed layout.
    const std::string command = "/usr/bin/python3 -c '"
        "import json, sys, uuid\n"
        "for p in json.load(open(sys.argv[1])):\n"
        "    assert sorted(p) == sorted([\"id\", \"name\", \"outputFormat\", \"compressionMode\", \"targetPreset\","
        " \"customTargetKB\", \"qualityFactor\", \"dimensionScale\"])\n"
        "    assert p[\"id\"] == str(uuid.UUID(p[\"id\"])).upper()\n"
        "    assert type(p[\"customTargetKB\"]) is int and type(p[\"qualityFactor\"]) is float\n"
        "    print(p[\"name\"], p[\"outputFormat\"], p[\"compressionMode\"], p[\"targetPreset\"], p[\"customTargetKB\"],"
        " repr(p[\"qualityFactor\"]), p[\"dimensionScale\"], sep=\"|\")\n"
        "' '" + stored.string() + "'";
    // The shell gets the script and the path in single quotes, so the Python code may use only
    // double quotes.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    // fgets hands over at most 511 characters at a time. Appending the pieces makes the result
    // independent of line length.
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    // A failed assert in the script ends Python with a nonzero status, which shows up here. The
    // output has been read to its end by now, so Python is not left waiting on a full pipe.
    EXPECT_EQ(pclose(pipe), 0);
    // repr prints the shortest digits that give the same double, so 0.8 and 0.85 show that the
    // stored numbers lost nothing.
    EXPECT_EQ(output,
              "Web PNG (<500KB)|PNG|Target Size (KB)|< 500 KB|500|0.8|Original\n"
              "High Quality JPG (85%)|JPG|Quality %|< 500 KB|500|0.85|Original\n"
              "Small Web Image (<100KB)|PNG|Target Size (KB)|< 100 KB|100|0.8|Original\n"
              "HEIC Compressed|HEIC|Target Size (KB)|< 500 KB|500|0.8|Original\n");
}
