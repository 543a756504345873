/*
 * Checks that identifiers survive the trip to text and back, that random ones carry the right
 * marker bits and do not repeat, and that malformed text gives an empty result.
 */
#include "Models/Uuid.h"

#include <gtest/gtest.h>

#include <set>

TEST(Uuid, TextIsUpperCaseHyphenatedAndReadsBackInEitherCase)
{
    const Uuid uuid = Uuid::random();
    const std::string text = uuid.toString();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(Uuid::fromString(text), uuid);
    std::string lower = text;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Uuid::fromString(lower), uuid);
}

TEST(Uuid, RandomIdentifiersAreVersion4AndDistinct)
{
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid uuid = Uuid::random();
        // The upper half of byte 6 holds the version, and the top two bits of byte 8 hold the
        // variant, binary 10.
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes()[8] >> 6, 2);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, RejectsTextsThatAreNoUuid)
{
    // The fourth text has the right length of 36 but a hyphen missing, so checking length alone
    // would not reject it.
    for (const char* text : {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
                             "E621E1F8C36C-495A-93FC-0C247A3E6E5F0", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                             "{621E1F8-C36C-495A-93FC-0C247A3E6E5F", " 621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_EQ(Uuid::fromString(text), std::nullopt) << text;
    }
    EXPECT_EQ(Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")->toString(),
              "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}
