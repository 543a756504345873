/*
 * Two tables pin how a raw screen type name becomes a readable one and how a deep link becomes
 * event properties. Both functions are called directly, without a client, and each row is a test
 * of its own. The name table covers unwrapping and the cases where no name is left; the link table
 * covers what can be read from a referrer. A new edge case needs a row and no new test body.
 */
#include "RoreDed/Integrations/RoreDedDeepLinkHelper.h"
#include "RoreDed/Integrations/RoreDedScreenNameSanitizer.h"

#include <gtest/gtest.h>

namespace {

// A raw name and what is to come of it. No value means that the screen has no name worth sending,
// which differs from a name that is handed back unchanged.
struct ScreenNameCase {
    const char* raw;
    std::optional<std::string> expected;
};

class ScreenNameSanitizer : public testing::TestWithParam<ScreenNameCase> {};

TEST_P(ScreenNameSanitizer, GivesTheReadableNameOrNone)
{
    // The raw name is added to the failure message, because the rows are otherwise told apart by
    // number.
    EXPECT_EQ(RoreDedScreenNameSanitizer::sanitize(GetParam().raw), GetParam().expected) << GetParam().raw;
}

// Unwrapping repeats until no known wrapper is in front: the second row goes from the outer
// ModifiedContent to the inner one and then to Text. The first argument ends at a comma outside
// nested brackets, so the comma in (Text, Image) does not cut HStack<TupleView<(Text, Image)>>
// short. AnyView counts as no name once something was unwrapped.
INSTANTIATE_TEST_SUITE_P(
    Table, ScreenNameSanitizer,
    testing::Values(ScreenNameCase{"UIHostingController<ContentView>", "ContentView"},
                    ScreenNameCase{"ModifiedContent<ModifiedContent<Text, _OffsetEffect>, _FrameLayout>", "Text"},
                    ScreenNameCase{"ModifiedContent<HStack<TupleView<(Text, Image)>>, _OffsetEffect>",
                                   "HStack<TupleView<(Text, Image)>>"},
                    ScreenNameCase{"UIHostingController<ModifiedContent<Settings, _Padding>>", "Settings"},
                    ScreenNameCase{"UIHostingController<AnyView>", std::nullopt},
                    ScreenNameCase{"ModifiedContent<AnyView, _Padding>", std::nullopt},
                    // Nothing was unwrapped, so the name itself stands.
                    ScreenNameCase{"AnyView", "AnyView"},
                    ScreenNameCase{"SettingsView", "SettingsView"},
                    ScreenNameCase{"", std::nullopt},
                    ScreenNameCase{"UIHostingController<>", std::nullopt},
                    // The first argument is empty: nothing is left.
                    ScreenNameCase{"ModifiedContent<  , Text>", std::nullopt},
                    // No first argument is found, so the wrapper stays.
                    ScreenNameCase{"ModifiedContent<   >", "ModifiedContent<   >"},
                    // Only a wrapper at the very start of the name counts.
                    ScreenNameCase{"MyUIHostingController<Home>", "MyUIHostingController<Home>"},
                    ScreenNameCase{"UIHostingController<Home", "UIHostingController<Home"},
                    ScreenNameCase{" Padded ", " Padded "}));

// The expected properties are compared as a whole, so an extra key fails a row just as a missing
// one does.
struct DeepLinkCase {
    const char* url;
    // No value and an empty text are different: without a value the "$referrer" key is absent,
    // with an empty text it is there and empty.
    std::optional<std::string> referrer;
    RoreDedProperties expected;
};

class DeepLinkProperties : public testing::TestWithParam<DeepLinkCase> {};

TEST_P(DeepLinkProperties, CarryTheLinkAndWhatTheReferrerTells)
{
    std::optional<RoreDedURL> url = RoreDedURL::parse(GetParam().url);
    // The link itself has to parse, since it is dereferenced below. The referrer is passed on as
    // raw text and may be anything.
    ASSERT_TRUE(url);
    EXPECT_EQ(RoreDedDeepLinkHelper::buildDeepLinkProperties(*url, GetParam().referrer), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeepLinkProperties,
    testing::Values(DeepLinkCase{"vemblark://open?file=a.png", std::nullopt, {{"url", "vemblark://open?file=a.png"}}},
                    DeepLinkCase{"https://example.com/p",
                                 "https://news.example.org/item?id=1",
                                 {{"url", "https://example.com/p"},
                                  {"$referrer", "https://news.example.org/item?id=1"},
                                  {"$referring_domain", "news.example.org"}}},
                    // A referrer that is no URL, or a URL without a host, still names the referrer.
                    DeepLinkCase{"https://example.com/p", "newsletter",
                                 {{"url", "https://example.com/p"}, {"$referrer", "newsletter"}}},
                    DeepLinkCase{"https://example.com/p", "not a url",
                                 {{"url", "https://example.com/p"}, {"$referrer", "not a url"}}},
                    DeepLinkCase{"https://example.com/p", "mailto:someone@example.com",
                                 {{"url", "https://example.com/p"}, {"$referrer", "mailto:someone@example.com"}}},
                    DeepLinkCase{"https://example.com/p", "",
                                 {{"url", "https://example.com/p"}, {"$referrer", ""}}}));

} // namespace
