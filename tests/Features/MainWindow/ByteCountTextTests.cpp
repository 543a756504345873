/*
 * Pins the text shown for a byte count: units step by 1024, KB are whole, MB show up to one
 * decimal and GB up to two. Fractions are cut by default and raised with ByteRounding::up, and the
 * decimal point does not follow the locale.
 */
#include "Features/MainWindow/Queue/ByteCountText.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <limits>
#include <ostream>

namespace {

struct ByteCase {
    int64_t bytes;
    const char* expected;
};

// GoogleTest finds this by argument lookup; without it, a parameter would be printed as raw bytes.
void PrintTo(const ByteCase& test, std::ostream* out)
{
    *out << test.bytes;
}

class FileStyleByteCount : public testing::TestWithParam<ByteCase> {};

TEST_P(FileStyleByteCount, usesTheTargetsBinaryUnitsAndNeverShowsMoreThanTheFileHolds)
{
    EXPECT_EQ(fileStyleByteCount(GetParam().bytes), GetParam().expected) << GetParam().bytes;
}

INSTANTIATE_TEST_SUITE_P(Table, FileStyleByteCount, testing::Values(
    ByteCase{0, "Zero KB"}, ByteCase{1, "1 byte"}, ByteCase{1023, "1023 bytes"},
    ByteCase{1024, "1 KB"}, ByteCase{2047, "1 KB"}, ByteCase{600 * 1024, "600 KB"},
    // Within a 200 KB target (204,800 bytes), so never shown above it.
    ByteCase{203'556, "198 KB"}, ByteCase{204'799, "199 KB"}, ByteCase{204'800, "200 KB"},
    ByteCase{1'048'575, "1023 KB"}, ByteCase{1'048'576, "1 MB"}, ByteCase{1'258'291, "1.1 MB"},
    ByteCase{5'242'880, "5 MB"}, ByteCase{2'047'999, "1.9 MB"}, ByteCase{1'342'177'280, "1.25 GB"},
    ByteCase{2'199'023'255'552, "2 TB"}, ByteCase{-1536, "-1 KB"},
    ByteCase{std::numeric_limits<int64_t>::max(), "8 EB"},
    ByteCase{std::numeric_limits<int64_t>::min(), "-8 EB"}));

TEST(FileStyleByteCountRoundingUp, neverShowsLessThanTheFileHolds)
{
    // Just over a 200 KB target reads as over it.
    EXPECT_EQ(fileStyleByteCount(204'801, ByteRounding::up), "201 KB");
    EXPECT_EQ(fileStyleByteCount(204'800, ByteRounding::up), "200 KB");
    // This is 1023.999 KB; rounding up gives 1024 KB, which has to carry into the next unit.
    EXPECT_EQ(fileStyleByteCount(1'048'575, ByteRounding::up), "1 MB");
    EXPECT_EQ(fileStyleByteCount(1'048'577, ByteRounding::up), "1.1 MB");
    EXPECT_EQ(fileStyleByteCount(1000, ByteRounding::up), "1000 bytes");
}

TEST(FileStyleByteCountLocale, keepsAPointUnderADecimalCommaLocale)
{
    // The default locale is shared by the whole process, so it is put back at the end. The checks
    // are EXPECTs because a failed ASSERT would return before that.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(fileStyleByteCount(1'363'149), "1.3 MB");
    EXPECT_EQ(fileStyleByteCount(1'342'177'280), "1.25 GB");
    QLocale::setDefault(previous);
}

} // namespace
