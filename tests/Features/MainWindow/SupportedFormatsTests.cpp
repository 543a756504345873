/*
 * Pins what the supported-format tables and the engine facts contain: their sizes, the order of
 * chosen rows, unique names and the libraries named as codecs. Each test reads the returned tables
 * directly and shares no state with the others.
 */
#include "Features/MainWindow/Formats/SupportedFormats.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(SupportedFormats, listsElevenInputsAndFiveOutputsInTableOrder)
{
    // Asserted rather than expected, because front(), back() and the fixed indexes below need the
    // rows to exist.
    ASSERT_EQ(supportedInputFormats().size(), 11u);
    ASSERT_EQ(supportedOutputFormats().size(), 5u);
    EXPECT_STREQ(supportedInputFormats().front().name, "JPEG");
    EXPECT_STREQ(supportedInputFormats()[7].name, "RAW \u2014 CR2");
    EXPECT_STREQ(supportedInputFormats().back().note, "Adobe Digital Negative");
    EXPECT_STREQ(supportedOutputFormats().front().note, "Default \u2014 lossless, best for graphics");
    EXPECT_STREQ(supportedOutputFormats()[2].ext, ".heic");
}

TEST(SupportedFormats, namesAreUniqueWithinEachTable)
{
    for (auto table : {supportedInputFormats(), supportedOutputFormats()}) {
        std::set<std::string> names;
        // The set starts empty for each table, so a name may stand in both tables but not twice in
        // one.
        for (const FormatRowText& row : table)
            EXPECT_TRUE(names.insert(row.name).second) << row.name;
    }
}

TEST(SupportedFormats, engineFactsNameTheCodecsThisBuildUses)
{
    ASSERT_EQ(engineFacts().size(), 5u);
    EXPECT_STREQ(engineFacts()[0].label, "Decoder");
    EXPECT_STREQ(engineFacts()[4].label, "Dependencies");
    const std::string decoder = engineFacts()[0].value;
    for (const char* library : {"libjpeg-turbo", "libpng", "libtiff", "libheif", "libwebp", "giflib", "libraw"})
        EXPECT_NE(decoder.find(library), std::string::npos) << library;
    EXPECT_NE(std::string(engineFacts()[1].value).find("x265"), std::string::npos);
}

} // namespace
