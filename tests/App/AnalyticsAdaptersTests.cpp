// The Qt adapters a host application uses to report shown widgets and opened links to the analytics client.
#include "App/RoreDedDeepLinkListener.h"
#include "App/RoreDedScreenViewReporter.h"
#include "Features/MainWindow/WidgetTestSupport.h"
#include "RoreDed/Support/FacadeEnvironment.h"

#include <QApplication>
#include <QFileOpenEvent>
#include <QWidget>

#include <gtest/gtest.h>

namespace hostapp {

class SettingsView : public QWidget {
    Q_OBJECT
};

} // namespace hostapp

namespace {

class AnalyticsAdaptersTests : public FacadeEnvironment {
protected:
    void SetUp() override
    {
        FacadeEnvironment::SetUp();
        testApplication();
        client = RoreDedSDK::with(quietConfig());
        captured = std::make_unique<CapturedEvents>(*client);
    }
    void TearDown() override
    {
        captured.reset();
        client->close();
        FacadeEnvironment::TearDown();
    }

    std::shared_ptr<RoreDedSDK> client;
    std::unique_ptr<CapturedEvents> captured;
};

TEST_F(AnalyticsAdaptersTests, AWidgetIsReportedAsAScreenNamedByItsClassEachTimeItIsShown)
{
    hostapp::SettingsView view;
    RoreDedScreenViewReporter::screenView(&view, std::nullopt, RoreDedProperties{{"tab", "general"}}, client);
    view.show();
    view.hide();
    view.show();
    ASSERT_EQ(captured->names(), (std::vector<std::string>{"$screen", "$screen"}));
    std::shared_ptr<RoreDedEvent> screen = captured->last("$screen");
    EXPECT_EQ(property(screen, "$screen_name"), RoreDedValue("SettingsView"));
    EXPECT_EQ(property(screen, "tab"), RoreDedValue("general"));
}

TEST_F(AnalyticsAdaptersTests, AViewSeenIsAPlainEventNeverAScreen)
{
    QWidget banner;
    RoreDedScreenViewReporter::viewSeen(&banner, "Upgrade Banner Seen", std::nullopt, client);
    banner.show();
    EXPECT_EQ(captured->names(), std::vector<std::string>{"Upgrade Banner Seen"});
}

TEST_F(AnalyticsAdaptersTests, LinksTheApplicationIsAskedToOpenAreDeepLinksButFilesAreNot)
{
    QWidget window;
    RoreDedDeepLinkListener* listener = RoreDedDeepLinkListener::install(&window, client);
    QFileOpenEvent request(QUrl(QStringLiteral("vemblark://convert?preset=web")));
    QCoreApplication::sendEvent(&testApplication(), &request);
    listener->open(QUrl::fromLocalFile(QStringLiteral("/tmp/photo.png")));
    listener->open(QUrl(QStringLiteral("https://example.com/promo")));

    std::vector<std::shared_ptr<RoreDedEvent>> events = captured->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(property(events[0], "url"), RoreDedValue("vemblark://convert?preset=web"));
    EXPECT_EQ(property(events[1], "url"), RoreDedValue("https://example.com/promo"));
    EXPECT_EQ(events[0]->event, "Deep Link Opened");
}

} // namespace

#include "AnalyticsAdaptersTests.moc"
