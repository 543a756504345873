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

void PrintTo(const ByteCase& test, std::ostream* out)
{
    *out << test.bytes;
}

class FileStyleByteCount : public testing::TestWithParam<ByteCase> {};

TEST_P(FileStyleByteCount, usesDecimalUnitsWithTheirOwnPrecision)
{
    EXPECT_EQ(fileStyleByteCount(GetParam().bytes), GetParam().expected) << GetParam().bytes;
}

INSTANTIATE_TEST_SUITE_P(Table, FileStyleByteCount, testing::Values(
    ByteCase{0, "Zero KB"}, ByteCase{1, "1 byte"}, ByteCase{999, "999 bytes"},
    ByteCase{1000, "1 KB"}, ByteCase{1499, "1 KB"}, ByteCase{1500, "2 KB"}, ByteCase{600000, "600 KB"},
    ByteCase{999499, "999 KB"}, ByteCase{999500, "1 MB"}, ByteCase{1000000, "1 MB"},
    ByteCase{1234567, "1.2 MB"}, ByteCase{5242880, "5.2 MB"}, ByteCase{1250000000, "1.25 GB"},
    ByteCase{2000000000000, "2 TB"}, ByteCase{-1500, "-2 KB"},
    ByteCase{std::numeric_limits<int64_t>::max(), "9.22 EB"},
    ByteCase{std::numeric_limits<int64_t>::min(), "-9.22 EB"}));

TEST(FileStyleByteCountLocale, keepsAPointUnderADecimalCommaLocale)
{
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(fileStyleByteCount(1234567), "1.2 MB");
    EXPECT_EQ(fileStyleByteCount(1250000000), "1.25 GB");
    QLocale::setDefault(previous);
}

} // namespace
