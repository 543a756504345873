/*
 * Pins down the option enums' texts, their order and the values derived from them. The texts work
 * in both directions: rawValue gives the text of a case, and optionFromRawValue finds the case
 * again only for exactly that text.
 */
#include "Models/ConversionOptions.h"

#include <gtest/gtest.h>

#include <vector>

// Collects the texts in the order allCases yields them. The views do not own their characters, so
// rawValue has to return text that outlives the call.
template <typename Option>
std::vector<std::string_view> rawValues()
{
    std::vector<std::string_view> texts;
    for (Option option : allCases<Option>())
        texts.push_back(rawValue(option));
    return texts;
}

TEST(ConversionOptions, ListAllCasesInDeclarationOrderWithTheirExactTexts)
{
    using Texts = std::vector<std::string_view>;
    EXPECT_EQ(rawValues<OperationTask>(), (Texts{"Convert Format", "Compress / Shrink"}));
    EXPECT_EQ(rawValues<OutputFormat>(), (Texts{"PNG", "JPG", "HEIC", "TIFF", "BMP"}));
    EXPECT_EQ(rawValues<CompressionMode>(), (Texts{"Target Size (KB)", "Quality %"}));
    EXPECT_EQ(rawValues<TargetKBPreset>(), (Texts{"< 100 KB", "200 KB", "< 500 KB", "1 MB", "2 MB", "Manual"}));
    EXPECT_EQ(rawValues<DimensionScale>(), (Texts{"Original", "1920px", "1280px", "50%"}));
    EXPECT_EQ(rawValues<SidebarTab>(), (Texts{"Presets", "Queue", "Formats"}));
}

// Case, blanks and punctuation all count, and nothing is trimmed or guessed: "200 KB" is a preset,
// "< 200 KB" is not. Text without a match gives nullopt, not a default case.
TEST(ConversionOptions, ConstructionFromTextIsExact)
{
    EXPECT_EQ(optionFromRawValue<OutputFormat>("PNG"), OutputFormat::png);
    EXPECT_EQ(optionFromRawValue<OutputFormat>("png"), std::nullopt);
    EXPECT_EQ(optionFromRawValue<OutputFormat>(" PNG"), std::nullopt);
    EXPECT_EQ(optionFromRawValue<TargetKBPreset>("200 KB"), TargetKBPreset::kb200);
    EXPECT_EQ(optionFromRawValue<TargetKBPreset>("< 200 KB"), std::nullopt);
    EXPECT_EQ(optionFromRawValue<CompressionMode>("Quality %"), CompressionMode::quality);
    EXPECT_EQ(optionFromRawValue<DimensionScale>(""), std::nullopt);
}

TEST(ConversionOptions, DerivedProperties)
{
    EXPECT_EQ(fileExtension(OutputFormat::jpg), "jpg");
    EXPECT_EQ(fileExtension(OutputFormat::tiff), "tiff");
    EXPECT_EQ(uniformType(OutputFormat::heic), UniformType::heic);
    EXPECT_TRUE(isLossy(OutputFormat::jpg));
    EXPECT_TRUE(isLossy(OutputFormat::heic));
    EXPECT_FALSE(isLossy(OutputFormat::tiff));
    EXPECT_EQ(kbValue(TargetKBPreset::manual), std::nullopt);
    // A megabyte counts as 1000 KB here, not 1024.
    EXPECT_EQ(kbValue(TargetKBPreset::mb1), 1000);
    EXPECT_EQ(kbValue(TargetKBPreset::mb2), 2000);
    EXPECT_EQ(systemImage(SidebarTab::queue), "list.bullet.rectangle");
}
