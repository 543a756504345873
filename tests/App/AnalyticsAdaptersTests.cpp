// The Qt adapters a host application uses to report shown widgets and opened links to the analytics client.
#include "App/RoreDedDeepLinkListener.h"
#include "App/RoreDedRageClickReporter.h"
#include "App/RoreDedScreenViewReporter.h"
#include "Features/MainWindow/WidgetTestSupport.h"
#include "RoreDed/Support/FacadeEnvironment.h"

#include <QApplication>
#include <QFileOpenEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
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

// A press as the window system delivers it, at a time of the test's choosing.
void press(QWidget* target, QPoint local, ulong milliseconds)
{
    QMouseEvent event(QEvent::MouseButtonPress, local, target->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton, {});
    event.setTimestamp(milliseconds);
    QApplication::sendEvent(target, &event);
}

TEST_F(AnalyticsAdaptersTests, ClicksAnywhereInAWidgetAreFedToTheRageClickDetector)
{
    QWidget window;
    window.resize(300, 200);
    auto* button = new QPushButton(QStringLiteral("Convert"), &window);
    button->setGeometry(100, 100, 80, 30);
    RoreDedRageClickReporter* reporter = RoreDedRageClickReporter::attach(&window);
    ASSERT_TRUE(reporter);
    QSignalSpy rageClicks(reporter, &RoreDedRageClickReporter::rageClick);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Three quick clicks on the button, which takes them: one rage click, where they landed in the window.
    // (The test tool's own clicks are spaced by the double-click interval: three of them span a second.)
    press(button, QPoint(12, 10), 10'000);
    press(button, QPoint(12, 12), 10'300);
    press(button, QPoint(10, 12), 10'600);
    ASSERT_EQ(rageClicks.count(), 1);
    EXPECT_EQ(rageClicks.takeFirst().at(0).toPointF(), QPointF(110, 112));

    // Clicks far apart or too slow are no rage click, and neither are clicks outside the widget.
    for (QPoint spot : {QPoint(5, 5), QPoint(150, 5), QPoint(290, 190)})
        press(&window, spot, 20'000);
    for (ulong at : {30'000, 30'700, 31'400})
        press(&window, QPoint(5, 5), at);
    QWidget elsewhere;
    for (ulong at : {40'000, 40'100, 40'200})
        press(&elsewhere, QPoint(10, 10), at);
    EXPECT_EQ(rageClicks.count(), 0);

    RoreDedRageClickConfig off;
    off.enabled = false;
    EXPECT_EQ(RoreDedRageClickReporter::attach(&window, off), nullptr);
}

} // namespace

#include "AnalyticsAdaptersTests.moc"
