/*
 * Runs the real application delegate against a fake environment and checks what it shows and what
 * it asks for. The fixture creates a QApplication, the fake and the delegate; a test adjusts the
 * fake's flags, launches, and then drives the delegate through the hot key, the tray icon, its
 * menu, the panel's callbacks or direct calls. The fake records start-up steps, reports, main
 * window requests and quits for the test to compare. Some effects come on a later turn of the
 * event loop, so those tests run pending events before they look.
 */
#include "App/AppDelegate.h"
#include "App/AppEnvironment.h"
#include "App/AppIcon.h"
#include "App/FloatingPanel.h"
#include "App/PanelRules.h"
#include "Support/Contrast.h"
#include "Features/MenuBarPanel/MenuBarPanelView.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/ManualMainQueue.h"
#include "Platform/Desktop/Thumbnailer.h"
#include "Platform/HotKey/GlobalHotKey.h"
#include "Platform/UserDefaults/UserDefaults.h"
#include "Support/DarkPalette.h"
#include "Support/TemporaryDirectory.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A hot key whose registration succeeds or fails as decided at construction, and which a test
// presses by hand.
class FakeHotKey final : public GlobalHotKey {
public:
    explicit FakeHotKey(bool available)
        : m_available(available)
    {
    }
    // The reason is written on failure alone, and only where the caller passed a place for it. The
    // delegate's report quotes it.
    bool registerHotKey(QString* whyNot) override
    {
        if (!m_available && whyNot)
            *whyNot = QStringLiteral("another program already uses Super+Shift+C");
        return m_available;
    }
    // Emits the signal directly, so connected slots run before this returns unless their
    // connection is queued.
    void press() { emit activated(); }

private:
    bool m_available;
};

struct MainWindowRequest {
    std::vector<std::filesystem::path> files;
    SidebarTab tab;
};

// Records what the delegate asks of the application's environment, in order.
class FakeEnvironment final : public AppEnvironment {
public:
    // The delegate whose state the store step records.
    void observe(const AppDelegate* delegate) { m_delegate = delegate; }

    void startAnalytics() override { steps.push_back("analytics"); }
    void requestNotificationPermission() override { steps.push_back("notification permission"); }
    // Reads the delegate's state, so observe() must have been called before the launch.
    ConversionSettingsStore& settingsStore() override
    {
        // The store is taken after the tray icon exists and before the panel is built.
        steps.push_back(std::string("store (tray icon ") + (m_delegate->statusItem() ? "made" : "absent") +
                        ", panel " + (m_delegate->panel() ? "made" : "absent") + ")");
        return m_store;
    }
    MenuBarPanelView::Environment panelEnvironment() override { return {m_mainQueue, m_thumbnailer, {}}; }
    // Answers from the flag on every call, so a test can make a tray appear after the launch.
    bool systemTrayAvailable() override { return trayAvailable; }
    std::unique_ptr<GlobalHotKey> createGlobalHotKey() override
    {
        steps.push_back("hot key");
        auto hotKey = std::make_unique<FakeHotKey>(hotKeyAvailable);
        // Ownership goes to the caller; the plain pointer kept here lets a test press the key for
        // as long as the delegate holds it.
        this->hotKey = hotKey.get();
        return hotKey;
    }
    void showMainWindow(const std::vector<std::filesystem::path>& files, SidebarTab tab) override
    {
        mainWindowRequests.push_back({files, tab});
    }
    bool mainWindowVisible() override { return mainWindowShown; }
    void activateMainWindow() override { ++mainWindowActivations; }
    void quit() override { ++quits; }
    void report(const QString& line) override { reports.push_back(line.toStdString()); }

    // The tray and hot key flags describe the desktop at launch, so a test changes them before
    // calling launch().
    bool trayAvailable = true;
    bool hotKeyAvailable = true;
    bool mainWindowShown = false;
    std::vector<std::string> steps;
    std::vector<MainWindowRequest> mainWindowRequests;
    std::vector<std::string> reports;
    int mainWindowActivations = 0;
    int quits = 0;
    // Null until the launch has created the hot key.
    FakeHotKey* hotKey = nullptr;

private:
    const AppDelegate* m_delegate = nullptr;
    // The order of these members matters: the defaults live in the temporary folder and the store
    // works on the defaults, so each is built after what it needs and destroyed before it.
    TemporaryDirectory m_folder;
    UserDefaults m_defaults{QString::fromStdString(m_folder.path().string())};
    ConversionSettingsStore m_store{m_defaults};
    ManualMainQueue m_mainQueue;
    Thumbnailer m_thumbnailer;
};

// QApplication keeps a reference to argc and uses argv for its whole life, so these outlive every
// fixture.
int argc = 1;
char arg0[] = "AppDelegateTests";
char* argv[] = {arg0, nullptr};

class AppDelegateTest : public ::testing::Test {
protected:
    // Runs after all members are built, so the environment can be given the address of the
    // finished delegate.
    AppDelegateTest() { m_environment->observe(&m_delegate); }

    void launch() { m_delegate.applicationDidFinishLaunching(); }
    // Needs a launch first: the panel does not exist before it.
    bool panelVisible() const { return m_delegate.panel()->isVisible(); }
    // Lets the event loop turn, so that work the delegate put off to a later turn has run when
    // this returns.
    void finishPendingWork() { QTest::qWait(1); QCoreApplication::processEvents(); }

    // Widgets and the tray icon need an application, so it is declared first and destroyed last;
    // the delegate, which refers to the environment, goes before both.
    QApplication m_application{argc, argv};
    std::unique_ptr<FakeEnvironment> m_environment = std::make_unique<FakeEnvironment>();
    AppDelegate m_delegate{*m_environment};
};

TEST_F(AppDelegateTest, LaunchRunsItsStepsInOrder)
{
    launch();
    const std::vector<std::string> expected = {"analytics", "notification permission",
                                               "store (tray icon made, panel absent)", "hot key"};
    EXPECT_EQ(m_environment->steps, expected);
    EXPECT_EQ(AppDelegate::shared(), &m_delegate);
    ASSERT_NE(m_delegate.statusItem(), nullptr);
    EXPECT_EQ(m_delegate.statusItem()->toolTip(), QStringLiteral("Vemblark"));
    ASSERT_NE(m_delegate.panel(), nullptr);
    // The launch builds the panel without showing it, and with a tray it asks for no main window
    // either.
    EXPECT_FALSE(panelVisible());
    EXPECT_FALSE(m_delegate.isPinned());
    EXPECT_TRUE(m_environment->mainWindowRequests.empty());
    EXPECT_TRUE(m_environment->reports.empty());
}

TEST_F(AppDelegateTest, ThePanelWindowIsSizedToItsCardAndKeepsItTranslucentWhereWindowsAreComposed)
{
    launch();
    m_delegate.showPanel();
    FloatingPanel* panel = m_delegate.panel();
    EXPECT_EQ(panel->size(), panel->content()->size());
    EXPECT_EQ(panel->content()->cardRect().width(), 335);
    // Offscreen windows are composed like any other platform's but plain X11's.
    EXPECT_FALSE(panel->isShapedToCard());
    // No mask is set, so the window is not cut to the card's outline.
    EXPECT_TRUE(panel->mask().isEmpty());
}

// The desktop's switch from light to dark while the panel is up: every label of the panel, in its window, is drawn
// in its light foreground afterwards.
TEST_F(AppDelegateTest, ThePanelsLabelsFollowTheDesktopsSwitchToDark)
{
    launch();
    m_delegate.showPanel();
    // The row is made visible so that its labels are checked as well.
    m_delegate.panelView()->actionRow()->setVisible(true);
    QCoreApplication::processEvents();
    const QPalette light = QApplication::palette();
    QPalette dark = darkPalette(light);
    QApplication::setPalette(dark);
    // Delivers the palette change to the widgets before their colours are read.
    QCoreApplication::processEvents();
    for (QLabel* label : m_delegate.panel()->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        // Lightness runs from 0 to 255; a dark foreground left over from the light palette would
        // fall below 120.
        EXPECT_GT(label->palette().color(QPalette::WindowText).lightness(), 120) << label->text().toStdString();
    }
    // The palette belongs to the whole application, so the light one is put back.
    QApplication::setPalette(light);
    QCoreApplication::processEvents();
}

TEST_F(AppDelegateTest, WithoutATrayTheMainWindowOpensAndTheUserIsToldOnce)
{
    m_environment->trayAvailable = false;
    launch();
    EXPECT_EQ(m_delegate.statusItem(), nullptr);
    ASSERT_EQ(m_environment->mainWindowRequests.size(), 1u);
    // The request comes during the launch itself, with no pending work to finish first.
    EXPECT_EQ(m_environment->mainWindowRequests[0].tab, SidebarTab::presets);
    ASSERT_EQ(m_environment->reports.size(), 1u);
    EXPECT_NE(m_environment->reports[0].find("no system tray"), std::string::npos);
}

// Without a tray icon there is no panel to open: the main window stands in for it, and neither the hot key nor
// anything else shows the panel.
TEST_F(AppDelegateTest, WithoutATrayNothingShowsThePanel)
{
    m_environment->trayAvailable = false;
    launch();
    // The hot key is created without a tray as well, so the pointer is set and the press reaches
    // the delegate.
    m_environment->hotKey->press();
    finishPendingWork();
    EXPECT_FALSE(panelVisible());
    m_delegate.togglePanel();
    m_delegate.showPanel();
    EXPECT_FALSE(panelVisible());
}

// On a tray that tells nothing of where its icon is, the hot key pressed before the icon was ever used opens the
// panel where the user looks: at the pointer, its card whole on the pointer's screen, wherever the pointer is.
TEST_F(AppDelegateTest, TheHotKeyBeforeTheIconWasUsedOpensThePanelAtThePointer)
{
    launch();
    // The test rests on a platform that reports no icon position; with one, the panel would have
    // another place to open at.
    ASSERT_FALSE(m_delegate.statusItem()->geometry().isValid());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    FloatingPanel* panel = m_delegate.panel();
    // The window is larger than its card by the room for the shadow, and it is the card that has
    // to fit the screen, so the margins are taken off before comparing.
    const auto card = [panel] { return panel->geometry().marginsRemoved(panel->shadowRoom()); };
    // The middle of the screen leaves room on all sides; the other three points lie in corners,
    // where a card simply centred on the pointer would leave the screen.
    for (const QPoint pointer : {available.center(), available.topLeft() + QPoint(2, 2),
                                 available.bottomRight() - QPoint(2, 2), QPoint(available.right() - 2, available.top())}) {
        SCOPED_TRACE(testing::Message() << pointer.x() << "," << pointer.y());
        QCursor::setPos(pointer);
        m_environment->hotKey->press();
        finishPendingWork();
        ASSERT_TRUE(panelVisible());
        // The pointer counts as an icon one pixel in size, which puts this case through the same
        // placement rule as a real icon.
        EXPECT_EQ(card().topLeft(), panelOrigin(QRect(pointer, QSize(1, 1)), card().size(), available));
        EXPECT_TRUE(available.contains(card()));
        // Hides the panel again, so that the next position is tested on a fresh opening and not on
        // a panel already up.
        m_environment->hotKey->press();
        finishPendingWork();
        ASSERT_FALSE(panelVisible());
    }
}

TEST_F(AppDelegateTest, AHotKeyThatCannotBeGrabbedIsReportedAndTheLaunchGoesOn)
{
    m_environment->hotKeyAvailable = false;
    launch();
    ASSERT_EQ(m_environment->reports.size(), 1u);
    // The end of the sentence is the reason that the fake hot key gave when its registration
    // failed.
    EXPECT_EQ(m_environment->reports[0],
              "Vemblark: Super+Shift+C works only inside the application: another program already uses "
              "Super+Shift+C.");
    // The panel is there although the hot key failed, so the launch did not stop at the failure.
    ASSERT_NE(m_delegate.panel(), nullptr);
}

TEST_F(AppDelegateTest, TheGlobalHotKeyTogglesThePanelOnALaterTurn)
{
    launch();
    m_environment->hotKey->press();
    // The signal has been delivered by now, yet nothing shows until the event loop turns.
    EXPECT_FALSE(panelVisible());
    finishPendingWork();
    EXPECT_TRUE(panelVisible());
    m_environment->hotKey->press();
    finishPendingWork();
    EXPECT_FALSE(panelVisible());
}

TEST_F(AppDelegateTest, TheHotKeyInsideTheApplicationTogglesAndIsSwallowed)
{
    launch();
    m_delegate.showPanel();
    // The native window behind the panel exists once the panel has been shown, hence showPanel()
    // before this.
    QWindow* window = m_delegate.panel()->windowHandle();
    ASSERT_NE(window, nullptr);

    // Alt is held on top of Super+Shift, and the combination still counts as the hot key.
    QKeyEvent hotKey(QEvent::KeyPress, Qt::Key_C, Qt::MetaModifier | Qt::ShiftModifier | Qt::AltModifier);
    // Unlike the global key, this one takes effect within the call; true keeps the event from
    // going on to the window.
    EXPECT_TRUE(m_delegate.eventFilter(window, &hotKey));
    EXPECT_FALSE(panelVisible());

    // The same letter with Ctrl alone has to pass through, so that copying still works.
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    EXPECT_FALSE(m_delegate.eventFilter(window, &copy));
    EXPECT_FALSE(panelVisible());
}

TEST_F(AppDelegateTest, PinningKeepsThePanelUpAndUnpinningHidesIt)
{
    launch();
    m_delegate.showPanel();
    MenuBarPanelView* view = m_delegate.panelView();
    view->callbacks().onTogglePin(true);
    EXPECT_TRUE(m_delegate.isPinned());

    // Both calls would hide an unpinned panel; pinned, it ignores them, and opening the settings
    // leaves it up too.
    m_delegate.togglePanel();
    m_delegate.hidePanel();
    EXPECT_TRUE(panelVisible());
    view->callbacks().onOpenSettings();
    EXPECT_TRUE(panelVisible());

    // Removing the pin hides the panel by itself, without a separate hidePanel().
    view->callbacks().onTogglePin(false);
    EXPECT_FALSE(m_delegate.isPinned());
    EXPECT_FALSE(panelVisible());
    // While pinned, the toggle still shows a hidden panel.
    view->callbacks().onTogglePin(true);
    // The panel was hidden by the unpinning above, so this shows that a pin blocks hiding but not
    // showing.
    m_delegate.togglePanel();
    EXPECT_TRUE(panelVisible());
}

TEST_F(AppDelegateTest, PanelCallbacksOpenTheMainWindowLaterAndQuit)
{
    launch();
    m_delegate.showPanel();
    MenuBarPanelView* view = m_delegate.panelView();
    view->callbacks().onOpenMainWindowCustomize({"/tmp/a.png", "/tmp/b.jpg"});
    // The panel goes at once, while the main window is requested on a later turn.
    EXPECT_FALSE(panelVisible());
    EXPECT_TRUE(m_environment->mainWindowRequests.empty());
    finishPendingWork();
    ASSERT_EQ(m_environment->mainWindowRequests.size(), 1u);
    EXPECT_EQ(m_environment->mainWindowRequests[0].files,
              (std::vector<std::filesystem::path>{"/tmp/a.png", "/tmp/b.jpg"}));
    EXPECT_EQ(m_environment->mainWindowRequests[0].tab, SidebarTab::presets);

    view->callbacks().onQuit();
    EXPECT_EQ(m_environment->quits, 1);
}

TEST_F(AppDelegateTest, OpenedFilesGoToTheMainWindowAndNoFilesDoNothing)
{
    launch();
    m_delegate.openFiles({});
    // Pending work is run before checking, since a request that was merely put off would otherwise
    // go unnoticed.
    finishPendingWork();
    EXPECT_TRUE(m_environment->mainWindowRequests.empty());

    m_delegate.openFiles({"/tmp/x.heic"});
    finishPendingWork();
    ASSERT_EQ(m_environment->mainWindowRequests.size(), 1u);
    EXPECT_EQ(m_environment->mainWindowRequests[0].files, (std::vector<std::filesystem::path>{"/tmp/x.heic"}));
    EXPECT_FALSE(panelVisible());
}

TEST_F(AppDelegateTest, ReopenShowsTheMainWindowOnlyWhenNothingIsVisible)
{
    launch();
    // Neither the panel nor the main window is up, so reopening asks for the main window.
    EXPECT_TRUE(m_delegate.applicationShouldHandleReopen(m_delegate.hasVisibleWindows()));
    ASSERT_EQ(m_environment->mainWindowRequests.size(), 1u);
    EXPECT_EQ(m_environment->mainWindowRequests[0].tab, SidebarTab::presets);

    // A main window already up is brought forward, and no second request is made.
    m_environment->mainWindowShown = true;
    EXPECT_TRUE(m_delegate.applicationShouldHandleReopen(m_delegate.hasVisibleWindows()));
    EXPECT_EQ(m_environment->mainWindowRequests.size(), 1u);
    EXPECT_EQ(m_environment->mainWindowActivations, 1);

    // The panel alone counts as a visible window: reopening then asks for no main window and
    // leaves the panel open.
    m_environment->mainWindowShown = false;
    m_delegate.showPanel();
    EXPECT_TRUE(m_delegate.applicationShouldHandleReopen(m_delegate.hasVisibleWindows()));
    EXPECT_EQ(m_environment->mainWindowRequests.size(), 1u);
    EXPECT_TRUE(panelVisible());
}

TEST_F(AppDelegateTest, TheApplicationIconIsOnItsWindowsAndInTheTray)
{
    launch();
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    // Equal cache keys mean that both hold the same icon, not merely one that looks alike.
    EXPECT_EQ(QApplication::windowIcon().cacheKey(), m_delegate.panel()->windowIcon().cacheKey());
    ASSERT_NE(m_delegate.statusItem(), nullptr);
    EXPECT_FALSE(m_delegate.statusItem()->icon().isNull());
}

// The tray icon stands out from light and dark panels alike: its disc keeps at least 3:1 contrast with either.
TEST_F(AppDelegateTest, TheTrayIconReadsOnLightAndDarkPanels)
{
    for (const QColor panel : {QColor(0xf6, 0xf5, 0xf4), QColor(0xe0, 0xe0, 0xe0), QColor(0x2b, 0x2b, 0x2b),
                               QColor(0x00, 0x00, 0x00)}) {
        // Sizes are tried separately, because a small rendering blends more of the disc's edge
        // into the panel.
        for (const int side : {16, 22, 32}) {
            QImage shown(side, side, QImage::Format_RGB32);
            // The icon is painted over the panel's colour, so translucent pixels are judged as
            // they would appear there.
            shown.fill(panel);
            QPainter painter(&shown);
            applicationIcon().paint(&painter, shown.rect());
            // The painter must let go of the image before its pixels are read.
            painter.end();
            const QColor disc = discColour(shown, shown.rect());
            EXPECT_GE(contrastRatio(disc, panel), 3.0) << panel.name().toStdString() << " at " << side << " px";
        }
    }
}

// Trays that deliver no click show only the icon's menu: it holds the panel, the main window and Quit.
TEST_F(AppDelegateTest, TheTrayMenuOpensThePanelTheMainWindowAndQuits)
{
    launch();
    QMenu* menu = m_delegate.statusMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(m_delegate.statusItem()->contextMenu(), menu);
    QStringList labels;
    QList<QAction*> actions;
    // Separators are left out, so labels and actions share their indexes and the positions below
    // match the expected list.
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            labels << action->text();
            actions << action;
        }
    }
    ASSERT_EQ(labels, (QStringList{"Show Panel", "Open Main Window", "Quit"}));
    actions[0]->trigger();
    EXPECT_TRUE(panelVisible());
    // Opening the main window closes the panel at once; the request itself follows on a later
    // turn.
    actions[1]->trigger();
    EXPECT_FALSE(panelVisible());
    finishPendingWork();
    ASSERT_EQ(m_environment->mainWindowRequests.size(), 1u);
    EXPECT_EQ(m_environment->mainWindowRequests[0].tab, SidebarTab::presets);
    actions[2]->trigger();
    EXPECT_EQ(m_environment->quits, 1);
}

// A tray that tells nothing of where its icon is (a StatusNotifierItem host): the panel opens where the pointer was
// when the icon was clicked, and, re-placed as it grows, stays on screen above a bottom tray.
TEST_F(AppDelegateTest, WithoutTheIconsPositionThePanelOpensAtThePointerAndGrowsUpwardsOnScreen)
{
    launch();
    QSystemTrayIcon* icon = m_delegate.statusItem();
    ASSERT_FALSE(icon->geometry().isValid());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Five pixels above the lower edge there is no room below the pointer, so the card has to open
    // upwards; 100 pixels right of the middle tells the pointer's position from the screen's
    // centre.
    const QPoint pointer(available.center().x() + 100, available.bottom() - 5);
    QCursor::setPos(pointer);
    // Stands for a click on the icon, which the offscreen platform cannot deliver.
    emit icon->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(panelVisible());
    FloatingPanel* panel = m_delegate.panel();
    const auto card = [panel] { return panel->geometry().marginsRemoved(panel->shadowRoom()); };
    EXPECT_EQ(card().topLeft(), panelOrigin(QRect(pointer, QSize(1, 1)), card().size(), available));
    EXPECT_EQ(card().center().x(), pointer.x());
    // Four rows stay free between card and pointer, and QRect::bottom() is the last row inside.
    // With the pointer at y 590, rows 586 to 589 are free and the card ends at row 585.
    EXPECT_EQ(card().bottom(), pointer.y() - 4 - 1);

    const int bottom = card().bottom();
    const int height = card().height();
    // The action row appears, as it does when files are dropped.
    m_delegate.panelView()->actionRow()->setVisible(true);
    // The new size arrives through the event loop, so the test waits for the card to grow.
    ASSERT_TRUE(QTest::qWaitFor([&] { return card().height() > height; }));
    // The lower edge stays and the top moves up; growing downwards would cover the pointer and
    // leave the screen.
    EXPECT_EQ(card().bottom(), bottom);
    EXPECT_TRUE(available.contains(card()));
}

TEST_F(AppDelegateTest, ATrayThatAppearsAfterLaunchGetsTheIcon)
{
    m_environment->trayAvailable = false;
    launch();
    EXPECT_EQ(m_delegate.statusItem(), nullptr);
    m_environment->trayAvailable = true;
    // The test calls nothing on the delegate after changing the flag, so the icon has to come from
    // the delegate's own later look at the tray.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_delegate.statusItem() != nullptr; }, 5000));
    EXPECT_TRUE(m_delegate.statusItem()->isVisible());
    EXPECT_EQ(m_delegate.statusItem()->contextMenu(), m_delegate.statusMenu());
}

TEST_F(AppDelegateTest, EscapeClosesThePanelUnlessItIsPinned)
{
    launch();
    m_delegate.showPanel();
    QWindow* window = m_delegate.panel()->windowHandle();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    m_delegate.panelView()->callbacks().onTogglePin(true);
    // False lets Escape travel on to the pinned panel's window, as the delegate has no use for it.
    EXPECT_FALSE(m_delegate.eventFilter(window, &escape));
    EXPECT_TRUE(panelVisible());
    m_delegate.panelView()->callbacks().onTogglePin(false);
    // Unpinning has just hidden the panel, so it is shown again before Escape is tried on it
    // unpinned.
    m_delegate.showPanel();
    EXPECT_TRUE(m_delegate.eventFilter(window, &escape));
    EXPECT_FALSE(panelVisible());
}

} // namespace
