/*
 * Follows a detected screen from the shared publisher through the screen view integration to the
 * client that owns it. The publisher holds one handler for the process, so a second client is
 * turned away until the owner closes. Reports are made by hand here, in place of a host that shows
 * screens. The tests therefore depend on the order in which clients are made and closed.
 */
#include "RoreDed/Integrations/DI.h"
#include "RoreDed/Integrations/RoreDedScreenViewIntegration.h"
#include "RoreDed/Support/FacadeEnvironment.h"

#include <gtest/gtest.h>

namespace {

class ScreenViewIntegrationTests : public FacadeEnvironment {
protected:
    // Asks by type name, because a client hands out its integrations through their common base.
    static bool holdsScreenViews(const RoreDedSDK& client)
    {
        for (const auto& integration : client.installedIntegrations())
            if (integration->typeName() == "RoreDedScreenViewIntegration")
                return true;
        return false;
    }
};

TEST_F(ScreenViewIntegrationTests, DetectedScreensReachTheOwningClientAndAnnounceOnTheBus)
{
    std::shared_ptr<RoreDedSDK> client = RoreDedSDK::with(quietConfig());
    CapturedEvents captured(*client);
    std::vector<std::string> announced;
    auto token = DI::main().screenViewPublisher().onScreenView.subscribe(
        [&](const std::string& name) { announced.push_back(name); });

    ASSERT_TRUE(holdsScreenViews(*client));
    // The result tells whether a handler took the report, not whether an event was sent: it is
    // true for the AnyView report below as well.
    EXPECT_TRUE(DI::main().screenViewPublisher().reportDetectedScreen("UIHostingController<HomeView>"));
    // A name that sanitises to nothing gives neither an event nor an announcement.
    EXPECT_TRUE(DI::main().screenViewPublisher().reportDetectedScreen("UIHostingController<AnyView>"));

    ASSERT_EQ(captured.names(), std::vector<std::string>{"$screen"});
    EXPECT_EQ(property(captured.last("$screen"), "$screen_name"), RoreDedValue("HomeView"));
    EXPECT_EQ(announced, std::vector<std::string>{"HomeView"});

    client->close();
    // Closing the client takes its handler away, so the same kind of report now finds no taker and
    // gives false.
    EXPECT_FALSE(DI::main().screenViewPublisher().hasAutoCaptureHandler());
    EXPECT_FALSE(DI::main().screenViewPublisher().reportDetectedScreen("Settings"));
}

TEST_F(ScreenViewIntegrationTests, ASecondClientIsSkippedAndOnlyTheOwnersUninstallFreesTheType)
{
    std::shared_ptr<RoreDedSDK> first = RoreDedSDK::with(quietConfig());
    std::shared_ptr<RoreDedSDK> second = RoreDedSDK::with(quietConfig(std::make_shared<RoreDedConfig>("phc_second")));
    ASSERT_TRUE(holdsScreenViews(*first));
    EXPECT_FALSE(holdsScreenViews(*second));

    auto extra = std::make_shared<RoreDedScreenViewIntegration>();
    // Refused while the first client owns the type, although this is a new object. The refusal
    // leaves nothing behind, so a second try is refused too.
    EXPECT_EQ(extra->install(second).skipReason, RoreDedIntegrationInstallSkipReason::alreadyInstalledElsewhere);
    EXPECT_FALSE(extra->install(second).installed);

    // The first client's integration ignores an uninstall by the second and keeps its handler.
    for (const auto& integration : first->installedIntegrations())
        integration->uninstall(*second);
    CapturedEvents captured(*first);
    DI::main().screenViewPublisher().reportDetectedScreen("Settings");
    // Exactly one event shows that the first client's handler outlived the foreign uninstall and
    // that no second one was set beside it.
    EXPECT_EQ(captured.names(), std::vector<std::string>{"$screen"});

    // The owner's own close frees the type, and the object refused before can now be installed.
    first->close();
    second->addIntegration(extra);
    EXPECT_TRUE(holdsScreenViews(*second));
    second->close();
}

} // namespace
