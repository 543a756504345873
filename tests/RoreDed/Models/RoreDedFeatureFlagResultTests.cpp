/*
 * Checks reading a feature flag's payload as a requested C++ type, where a payload that does not
 * fit gives an empty optional instead of an exception or a converted value. Structured types go
 * through nlohmann's from_json, as the local Banner does. The last test covers a separate lookup
 * from event names to enum values and back.
 */
#include "RoreDed/Models/RoreDedFeatureFlagResult.h"
#include "RoreDed/Models/RoreDedKnownUnsafeEditableEvent.h"

#include <gtest/gtest.h>

namespace {

struct Banner {
    std::string title;
    int64_t height = 0;
};

// The JSON library finds this by argument-dependent lookup, so it must stay in Banner's namespace.
// at() throws on a missing key, and payloadAs is expected to turn that into an empty result.
void from_json(const nlohmann::json& json, Banner& banner)
{
    json.at("title").get_to(banner.title);
    json.at("height").get_to(banner.height);
}

RoreDedFeatureFlagResult withPayload(std::optional<RoreDedValue> payload)
{
    return RoreDedFeatureFlagResult("banner", true, "blue", std::move(payload));
}

} // namespace

TEST(RoreDedFeatureFlagResult, KeepsWhatItWasMadeWith)
{
    RoreDedFeatureFlagResult result("checkout", true, std::nullopt, std::nullopt);
    EXPECT_EQ(result.key(), "checkout");
    EXPECT_TRUE(result.enabled());
    EXPECT_FALSE(result.variant());
    EXPECT_FALSE(result.payload());
    EXPECT_FALSE(result.payloadAs<std::string>());
}

TEST(RoreDedFeatureFlagResult, DecodesADictionaryPayloadIntoAMatchingType)
{
    auto banner = withPayload(RoreDedProperties{{"title", "Sale"}, {"height", 40}}).payloadAs<Banner>();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->title, "Sale");
    EXPECT_EQ(banner->height, 40);
    // Without "height" there is no banner at all, not one with the default height of 0.
    EXPECT_FALSE(withPayload(RoreDedProperties{{"title", "Sale"}}).payloadAs<Banner>());
}

TEST(RoreDedFeatureFlagResult, APlainPayloadIsNoStructuredValue)
{
    EXPECT_FALSE(withPayload(RoreDedValue("text")).payloadAs<Banner>());
    EXPECT_FALSE(withPayload(RoreDedValue(3)).payloadAs<Banner>());
}

TEST(RoreDedFeatureFlagResult, APayloadOfTheRequestedTypeComesAsItIs)
{
    EXPECT_EQ(withPayload(RoreDedValue("text")).payloadAs<std::string>(), "text");
    EXPECT_EQ(withPayload(RoreDedValue(3)).payloadAs<int>(), 3);
    // An integer may be read as a double, since 3 is exact there.
    EXPECT_EQ(withPayload(RoreDedValue(3)).payloadAs<double>(), 3.0);
    EXPECT_EQ(withPayload(RoreDedValue(true)).payloadAs<bool>(), true);
    // 2^40 is 1099511627776, beyond the 32-bit maximum of 2147483647, so the result is empty
    // rather than a wrapped number.
    EXPECT_FALSE(withPayload(RoreDedValue(int64_t(1) << 40)).payloadAs<int32_t>());
    EXPECT_FALSE(withPayload(RoreDedValue("text")).payloadAs<int>());
    EXPECT_EQ((withPayload(RoreDedArray{1, 2}).payloadAs<std::vector<int>>()), (std::vector<int>{1, 2}));
}

TEST(RoreDedKnownUnsafeEditableEvent, MatchesOnlyTheExactTexts)
{
    EXPECT_EQ(knownUnsafeEditableEvent("survey sent"), RoreDedKnownUnsafeEditableEvent::surveySent);
    EXPECT_EQ(knownUnsafeEditableEvent("$feature_flag_called"), RoreDedKnownUnsafeEditableEvent::featureFlagCalled);
    EXPECT_FALSE(knownUnsafeEditableEvent("Survey Sent"));
    EXPECT_FALSE(knownUnsafeEditableEvent("$pageview"));
    // Runs each name through the lookup and back through rawValue, so an enum value tied to the
    // wrong text would be noticed.
    for (const char* text : {"$snapshot", "$screen", "$set", "survey dismissed", "survey sent", "survey shown",
                             "$identify", "$groupidentify", "$create_alias", "$feature_flag_called"}) {
        auto event = knownUnsafeEditableEvent(text);
        ASSERT_TRUE(event) << text;
        EXPECT_EQ(rawValue(*event), text);
    }
}
