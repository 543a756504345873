/*
 * Checks which type RoreDedValue picks for a C++ value, how it converts to and from JSON, and the
 * strict UTF-8 check beside it.
 */
#include "RoreDed/Utils/RoreDedValue.h"

#include <gtest/gtest.h>

#include <limits>

TEST(RoreDedValue, KeepsIntegersSignedOrUnsignedAndBooleansApart)
{
    EXPECT_TRUE(RoreDedValue(7).is<int64_t>());
    EXPECT_TRUE(RoreDedValue(7u).is<int64_t>());
    // An unsigned number that fits int64_t is stored as one, so 7u and 7 are equal. UINT64_MAX
    // does not fit and stays unsigned.
    EXPECT_EQ(RoreDedValue(7u), RoreDedValue(7));
    EXPECT_TRUE(RoreDedValue(UINT64_MAX).is<uint64_t>());
    EXPECT_TRUE(RoreDedValue(true).is<bool>());
    EXPECT_TRUE(RoreDedValue("text").is<std::string>());
    EXPECT_TRUE(RoreDedValue().isNull());
    EXPECT_NE(RoreDedValue(1), RoreDedValue(true));
}

TEST(RoreDedValue, ANullCTextIsNull)
{
    const char* missing = nullptr;
    EXPECT_TRUE(RoreDedValue(missing).isNull());
}

TEST(RoreDedValue, ConvertsToAndFromJSON)
{
    // 18446744073709551615 is the largest uint64_t, which a detour through double would round.
    nlohmann::json json = nlohmann::json::parse(R"({"a":[1,-2,3.5,"x",null,true],"b":{"c":18446744073709551615}})");
    RoreDedValue value = RoreDedValue::fromJson(json);
    EXPECT_TRUE(value.isJSONValue());
    EXPECT_EQ(value.toJson(), json);
}

TEST(RoreDedValue, ValuesJSONCannotCarryHaveNoJSONForm)
{
    // One unsuitable element is enough: the date deprives the whole array of its JSON form.
    EXPECT_FALSE(RoreDedValue(RoreDedArray{1, RoreDedDate{}}).toJson());
    EXPECT_FALSE(RoreDedValue(std::numeric_limits<double>::quiet_NaN()).toJson());
    EXPECT_FALSE(RoreDedValue(RoreDedProperties{{"k", RoreDedOpaque{"Thing", nullptr}}}).isJSONValue());
}

TEST(RoreDedValue, ChecksUTF8Strictly)
{
    EXPECT_TRUE(roreded::isValidUTF8("plain"));
    EXPECT_TRUE(roreded::isValidUTF8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    // In turn: a lone continuation byte, a cut-off sequence, an overlong slash, a surrogate, a
    // code point above U+10FFFF, and a three-byte sequence missing its last byte.
    for (const char* text : {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
        EXPECT_FALSE(roreded::isValidUTF8(text)) << text;
}
