/*
 * Checks the application details that are set once and read anywhere, the parsing of bundle
 * versions and the system version taken from the kernel release.
 */
#include "RoreDed/Support/Command.h"
#include "RoreDed/Utils/RoreDedBundleInfo.h"

#include <gtest/gtest.h>

TEST(RoreDedApplicationInfo, TheVersionIsWhatTheApplicationGave)
{
    RoreDedApplicationInfo::setCurrent({});
    EXPECT_FALSE(appVersionString());
    RoreDedApplicationInfo::setCurrent({"Vemblark", "1.4.2", "42", "org.example.vemblark"});
    EXPECT_EQ(appVersionString(), "1.4.2");
    EXPECT_EQ(RoreDedApplicationInfo::current().identifier, "org.example.vemblark");
    // The details are shared by the whole process, so they are emptied again for the tests that
    // follow.
    RoreDedApplicationInfo::setCurrent({});
}

TEST(RoreDedApplicationInfo, BundleVersionsAreIntegersOnlyWhenTheWholeTextIsOne)
{
    using Result = std::variant<int64_t, std::string>;
    EXPECT_EQ(parseBundleVersion("42"), Result(int64_t(42)));
    EXPECT_EQ(parseBundleVersion("+7"), Result(int64_t(7)));
    EXPECT_EQ(parseBundleVersion("-3"), Result(int64_t(-3)));
    EXPECT_EQ(parseBundleVersion("-9223372036854775808"), Result(INT64_MIN));
    // 9223372036854775808 is one more than INT64_MAX, so it stays text instead of wrapping.
    for (const char* text : {"1.2.3", "", "+", "-", " 4", "4 ", "99999999999999999999", "9223372036854775808", "0x10"})
        EXPECT_EQ(parseBundleVersion(text), Result(std::string(text))) << text;
}

TEST(RoreDedApplicationInfo, TheSystemVersionIsTheKernelReleaseInThreeNumbers)
{
    // Text after the third number is cut off, a missing number counts as 0, and a release without
    // leading numbers gives 0.0.0.
    EXPECT_EQ(osVersionFromRelease("6.1.0-18-amd64"), "6.1.0");
    EXPECT_EQ(osVersionFromRelease("5.15"), "5.15.0");
    EXPECT_EQ(osVersionFromRelease("6.8.12+deb12"), "6.8.12");
    EXPECT_EQ(osVersionFromRelease("odd"), "0.0.0");
    auto release = runCommand("uname -r");
    ASSERT_TRUE(release);
    EXPECT_EQ(osVersionString(), osVersionFromRelease(trimmedLine(*release)));
}
