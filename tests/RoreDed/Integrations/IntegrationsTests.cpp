// Which integrations a client installs, in which order, and why it skips the others.
#include "RoreDed/Integrations/DI.h"
#include "RoreDed/Integrations/RoreDedAppLifeCycleIntegration.h"
#include "RoreDed/Integrations/RoreDedScreenNameSanitizer.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

// An integration type belongs to one client at a time across the process, so these tests run two
// clients side by side and watch the type change hands.
class IntegrationsTests : public FacadeEnvironment {
protected:
    // Debug is on because the tests read the install and skip decisions from the log. Different
    // tokens make the two clients distinct.
    static std::shared_ptr<RoreDedConfig> debugConfig(const char* token)
    {
        auto config = quietConfig(std::make_shared<RoreDedConfig>(token));
        config->debug = true;
        config->captureApplicationLifecycleEvents = true;
        return config;
    }

    // Keeps the lines in the order they were logged, so comparing the whole list checks the
    // install order as well.
    static std::vector<std::string> integrationLines(const LogCapture& log)
    {
        std::vector<std::string> lines;
        for (const std::string& line : log.lines())
            if (line.starts_with("[RoreDed] Integration"))
                lines.push_back(line);
        return lines;
    }
};

TEST_F(IntegrationsTests, InstallOrderAndSkipReasons)
{
    // Has to be listening before the client is made, since the integrations are installed inside
    // that call.
    LogCapture log;
    auto first = RoreDedSDK::with(debugConfig("phc_first"));
    EXPECT_EQ(integrationLines(log), (std::vector<std::string>{
        "[RoreDed] Integration RoreDedScreenViewIntegration installed",
        "[RoreDed] Integration RoreDedAppLifeCycleIntegration installed",
        "[RoreDed] Integration RoreDedPushNotificationOpenIntegration installed",
    }));
    ASSERT_EQ(first->installedIntegrations().size(), 3u);

    // Forgets the first client's lines, so the next comparison holds the second client's alone.
    log.clear();
    auto noSwizzling = debugConfig("phc_second");
    noSwizzling->enableSwizzling = false;
    auto second = RoreDedSDK::with(noSwizzling);
    // The first client already owns the screen view type too, yet the reason given is swizzling:
    // that check comes before the one for ownership. The exact list also shows that the push
    // integration logs no line here.
    EXPECT_EQ(integrationLines(log), (std::vector<std::string>{
        "[RoreDed] Integration RoreDedScreenViewIntegration skipped. Integration requires swizzling but "
        "enableSwizzling is disabled in config",
        "[RoreDed] Integration RoreDedAppLifeCycleIntegration skipped: Already installed to another RoreDedSDK "
        "instance",
    }));
    EXPECT_TRUE(second->installedIntegrations().empty());

    // Once the first client lets go, the second may take the lifecycle integration.
    first->optOut();
    // Opting out uninstalls the whole set and so frees the types for other clients.
    EXPECT_TRUE(first->installedIntegrations().empty());
    auto lifecycle = std::make_shared<RoreDedAppLifeCycleIntegration>();
    // Lifecycle capture needs no swizzling, so this client may take it although swizzling is off.
    // Adding the same object twice still leaves one entry.
    second->addIntegration(lifecycle);
    second->addIntegration(lifecycle);
    EXPECT_EQ(second->installedIntegrations().size(), 1u);

    // The first client's opt-in installs a fresh set, whose lifecycle integration is now skipped.
    setDebugLogEnabled(true);
    // The second client's set-up logged this same skip message, and without clearing it the check
    // below could pass on the old line.
    log.clear();
    first->optIn();
    EXPECT_TRUE(log.contains("[RoreDed] Integration RoreDedAppLifeCycleIntegration skipped: Already installed to "
                             "another RoreDedSDK instance"));
    // An uninstall from a client that does not own it leaves the integration working.
    first->removeIntegration(lifecycle);
    // A fresh integration refused by the first client proves that the type is still held by the
    // second, so the removal just above changed nothing.
    EXPECT_FALSE(std::make_shared<RoreDedAppLifeCycleIntegration>()->install(first).installed);
    second->removeIntegration(lifecycle);
    EXPECT_TRUE(second->installedIntegrations().empty());
}

TEST_F(IntegrationsTests, ScreenViewsAreSentRememberedAndPublished)
{
    auto client = RoreDedSDK::with(quietConfig());
    CapturedEvents events(*client);
    std::vector<std::string> published;
    auto token = DI::main().screenViewPublisher().onScreenView.subscribe(
        [&](const std::string& name) { published.push_back(name); });
    int announcements = 0;
    auto context = client->onEventContextChanged.subscribe([&](const RoreDedProperties&) { ++announcements; });

    // The wrappers come off one after the other: the hosting controller leaves
    // ModifiedContent<Settings, Padding>, whose first argument is Settings. This call and the next
    // therefore name the same screen, while AnyView and the empty name give no name and no event.
    client->screen("UIHostingController<ModifiedContent<Settings, Padding>>");
    client->screen("Settings");
    client->screen("UIHostingController<AnyView>");
    client->screen("");
    EXPECT_EQ(events.names(), (std::vector<std::string>{"$screen", "$screen"}));
    EXPECT_EQ(property(events.last("$screen"), "$screen_name"), RoreDedValue("Settings"));
    EXPECT_EQ(published, (std::vector<std::string>{"Settings", "Settings"}));
    // Two events but one announcement: the second "Settings" leaves the context as it was, and an
    // unchanged context is not announced.
    EXPECT_EQ(announcements, 1);
}

TEST_F(IntegrationsTests, DeepLinksAreSentForWebLinksOnly)
{
    auto client = RoreDedSDK::with(quietConfig());
    CapturedEvents events(*client);
    // Of these four links one is sent. File links are dropped whatever the case of their scheme,
    // and they do not hold back the web link behind them.
    client->captureDeepLink(std::vector<RoreDedURL>{*RoreDedURL::parse("file:///tmp/a.png"),
                                                    *RoreDedURL::parse("FILE:///tmp/b.png"),
                                                    *RoreDedURL::parse("File:///tmp/c.png"),
                                                    *RoreDedURL::parse("https://example.org/open?x=1")});
    // A custom scheme passes as well, since file links are what is filtered out here. The referrer
    // is kept as text even though it is no URL.
    client->captureDeepLink(RoreDedURL::parse("vemblark://convert"), std::string("not a url"));
    // Dropped for its activity type, although its link is a good web link.
    client->captureDeepLink(RoreDedUserActivity{"other", RoreDedURL::parse("https://example.org/"), std::nullopt});
    client->captureDeepLink(RoreDedUserActivity{RoreDedUserActivity::browsingWebActivityType,
                                                RoreDedURL::parse("https://example.org/page"),
                                                RoreDedURL::parse("https://ref.example.com/from")});
    auto sent = events.events();
    // One event from the list, one from the direct call and one from the browsing activity. The
    // check stops the test before the indexing below could run past the end.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(property(sent[0], "url"), RoreDedValue("https://example.org/open?x=1"));
    EXPECT_EQ(property(sent[1], "$referrer"), RoreDedValue("not a url"));
    // No host can be read from "not a url", so the domain is left out rather than sent empty.
    EXPECT_FALSE(sent[1]->properties.contains("$referring_domain"));
    EXPECT_EQ(property(sent[2], "$referring_domain"), RoreDedValue("ref.example.com"));
    EXPECT_EQ(events.names(), std::vector<std::string>(3, "Deep Link Opened"));
}

} // namespace
