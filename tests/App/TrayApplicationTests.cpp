// The tray application on a real X server with a real window manager and tray host, driven by synthetic input
// the way a person would use it. A second launch is the real program, talking to this instance.

#include "TrayDesktop.h"

#include "App/MainWindowController.h"
#include "App/PanelRules.h"
#include "Features/MenuBarPanel/CircleSymbolButton.h"
#include "Features/MenuBarPanel/DropZoneView.h"
#include "Features/MenuBarPanel/MenuBarPanelView.h"
#include "Features/MenuBarPanel/SmartDefaultButton.h"
#include "Models/ConversionSettingsStore.h"
#include "Support/SelectionOwner.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr int waitMs = desktopWaitMs;

// Gives the desktop behind the windows a colour of its own, so that what shows through a window can be told from
// black pixels drawn by it.
void paintDesktop(QColor colour)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_connection_t* connection = x11->connection();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const uint32_t pixel = colour.rgb() & 0xFFFFFF;
    xcb_change_window_attributes(connection, screen->root, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(connection, 0, screen->root, 0, 0, 0, 0);
    xcb_flush(connection);
}

// Lays `window` out and draws it now, and waits until the X server has it, so that a screenshot taken next
// shows it.
void paintNow(QWidget* window)
{
    QApplication::sendPostedEvents();
    QApplication::processEvents();
    window->repaint();
    QGuiApplication::sync();
}

// A window with the room around it where its frame and shadow fall.
QRect surroundings(const QWidget* window)
{
    return window->frameGeometry().adjusted(-12, -12, 12, 12);
}

// The desktop with an XEmbed tray host at the top right.
class TrayApplicationTest : public TrayDesktopTest {
protected:
    void startTrayHost()
    {
        m_trayHost.emplace(std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                                    "request", "--height", "28", "--SetDockType", "true", "--expand",
                                                    "false"},
                           std::vector<std::string>{}, ownsSelection(s_display->name(), "_NET_SYSTEM_TRAY_S0"));
        ASSERT_TRUE(m_trayHost->isReady()) << m_trayHost->whyNot();
    }

    // Runs the real program as a second launch while this instance keeps answering on its event loop.
    void launchAgain(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral(VEMBLARK_APP_BINARY), arguments);
        ASSERT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, waitMs));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
    }

    // The tray icon is drawn in a window of Qt's own, embedded by the tray host.
    static bool trayIconExposed()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->inherits("QSystemTrayIconSys"))
                return widget->isVisible() && widget->windowHandle() && widget->windowHandle()->isExposed();
        }
        return false;
    }
    QWidget* mainWindow() const { return MainWindowController::shared().window(); }
    bool mainWindowShown() const { return mainWindow() && mainWindow()->isVisible(); }

};

TEST_F(TrayApplicationTest, TrayIconPanelHotKeyAndSecondLaunchesWorkTogether)
{
    QApplication::setQuitOnLastWindowClosed(false);
    ASSERT_EQ(m_channel.listen(), SingleInstanceChannel::Listening::listening);
    routeSecondLaunches(m_channel, m_delegate);

    // The application starts before the desktop's tray, as it may at login: the main window is the way in until
    // the tray comes, and the icon appears in the tray once it does.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    m_delegate.applicationDidFinishLaunching();
    EXPECT_EQ(m_delegate.statusItem(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return mainWindowShown(); }, waitMs));
    EXPECT_FALSE(mainWindow()->windowIcon().isNull());
    ASSERT_NO_FATAL_FAILURE(startTrayHost());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_delegate.statusItem() != nullptr; }, waitMs));
    mainWindow()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mainWindowShown(); }, waitMs));

    // A click on the icon opens the panel just under it.
    QSystemTrayIcon* icon = m_delegate.statusItem();
    // The icon counts as placed once the tray host has embedded it, it lies wholly on screen, and it has stayed
    // where it is for a while: the tray host first embeds it at its edge, then moves it into place.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QRect iconRect;
    QElapsedTimer unmoved;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QRect now = icon->geometry();
            if (now != iconRect || !screen.contains(now) || now.isEmpty() || !trayIconExposed())
                unmoved.restart();
            iconRect = now;
            return unmoved.elapsed() >= 300;
        },
        waitMs));
    // Under load the tray host may still be settling its icon when the first click arrives, so a click that finds
    // no icon is repeated, as a person would; each click on the icon itself opens the panel.
    for (int attempt = 0; attempt < 3 && !panelVisible(); ++attempt) {
        iconRect = icon->geometry();
        clickAt(iconRect.center());
        static_cast<void>(QTest::qWaitFor([&] { return panelVisible(); }, waitMs / 3));
    }
    ASSERT_TRUE(panelVisible());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // The card, not the room for its shadow around it, sits just under the icon.
            const FloatingPanel* panel = m_delegate.panel();
            const QMargins room = panel->shadowRoom();
            return panel->pos() + QPoint(room.left(), room.top())
                == panelOrigin(iconRect, panel->size().shrunkBy(room), available);
        },
        waitMs));
    EXPECT_EQ(m_delegate.panel()->y() + m_delegate.panel()->shadowRoom().top(), iconRect.bottom() + 1 + 4);

    // Nothing composes windows here, so the panel is cut to its card's rounded outline: the desktop shows at the
    // card's corners and in the shadow's room, and the card is drawn light, not darkened by its translucency.
    const QColor desktop(0x3a, 0x6e, 0xa5);
    paintDesktop(desktop);
    FloatingPanel* panel = m_delegate.panel();
    EXPECT_TRUE(panel->isShapedToCard());
    const QRect card = panel->rect().marginsRemoved(panel->shadowRoom());
    const QPoint cardCorner = panel->mapToGlobal(card.topLeft() + QPoint(1, 1));
    const QPoint besideCard = panel->mapToGlobal(QPoint(card.left() / 2, card.center().y()));
    const QPoint insideCard = panel->mapToGlobal(QPoint(card.center().x(), card.top() + 4));
    ASSERT_TRUE(QTest::qWaitFor([&] { return screenPixel(insideCard).lightness() > 200; }, waitMs))
        << screenPixel(insideCard).name().toStdString();
    EXPECT_EQ(screenPixel(cardCorner), desktop);
    EXPECT_EQ(screenPixel(besideCard), desktop);
    saveScreenshot("tray-panel-open-close-up.png", surroundings(panel));

    // A drop makes the panel taller; its outline follows.
    TemporaryDirectory dropped;
    dropThreeFilesOnPanel(m_delegate, dropped);
    const int restingHeight = panel->height();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->height() > restingHeight; }, waitMs));
    const QRect tallCard = panel->rect().marginsRemoved(panel->shadowRoom());
    const QPoint lowCorner = panel->mapToGlobal(tallCard.bottomRight() - QPoint(1, 1));
    const QPoint lowInside = panel->mapToGlobal(QPoint(tallCard.center().x(), tallCard.bottom() - 4));
    ASSERT_TRUE(QTest::qWaitFor([&] { return screenPixel(lowInside).lightness() > 200; }, waitMs))
        << screenPixel(lowInside).name().toStdString();
    EXPECT_EQ(screenPixel(lowCorner), desktop);
    saveScreenshot("tray-panel-with-files.png", surroundings(panel));
    saveScreenshot("tray-panel-open.png");

    // Super+Shift+C toggles it once per press.
    pressHotKey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelVisible(); }, waitMs));
    pressHotKey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelVisible(); }, waitMs));
    pressHotKey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelVisible(); }, waitMs));

    // Shown again after being hidden, it keeps its hints: on every desktop, out of the task bar and the pager.
    // Escape closes it.
    pressHotKey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelVisible() && panel->windowHandle()->isExposed(); }, waitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return panelHintsHeld(*panel); }, waitMs));
    // The window manager may leave the keyboard where it was; a click on the panel's version text gives it the keys.
    QWidget* version = m_delegate.panelView()->versionLabel();
    clickAt(version->mapToGlobal(version->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == panel->windowHandle(); }, waitMs));
    pressKey(QStringLiteral("Escape"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelVisible(); }, waitMs));

    // Launching again without files, with nothing on screen, brings up the main window.
    launchAgain({});
    ASSERT_TRUE(QTest::qWaitFor([&] { return mainWindowShown(); }, waitMs));
    EXPECT_EQ(ConversionSettingsStore::shared().activeSidebarTab(), SidebarTab::presets);
    ASSERT_TRUE(QTest::qWaitFor([&] { return mainWindow()->windowHandle()->isExposed(); }, waitMs));

    // A click in the main window hides the panel, unless it is pinned.
    const QPoint insideMainWindow = mainWindow()->mapToGlobal(QPoint(mainWindow()->width() / 2, 20));
    pressHotKey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelVisible(); }, waitMs));
    clickAt(insideMainWindow);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelVisible(); }, waitMs));

    pressHotKey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelVisible(); }, waitMs));
    QWidget* pin = m_delegate.panelView()->pinButton();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_delegate.panel()->windowHandle()->isExposed(); }, waitMs));
    clickAt(pin->mapToGlobal(pin->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_delegate.isPinned(); }, waitMs));
    clickAt(insideMainWindow);
    pressHotKey();
    clickAt(iconRect.center());
    QTest::qWait(300);
    EXPECT_TRUE(panelVisible());
    saveScreenshot("tray-panel-pinned-over-main-window.png");
    clickAt(pin->mapToGlobal(pin->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_delegate.isPinned() && !panelVisible(); }, waitMs));

    // Pinned, then closed: the panel is unpinned and its pin button says so, so a click elsewhere hides it again.
    pressHotKey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelVisible() && panel->windowHandle()->isExposed(); }, waitMs));
    clickAt(pin->mapToGlobal(pin->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_delegate.isPinned(); }, waitMs));
    QWidget* close = m_delegate.panelView()->closeButton();
    clickAt(close->mapToGlobal(close->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelVisible(); }, waitMs));
    EXPECT_FALSE(m_delegate.isPinned());
    EXPECT_EQ(m_delegate.panelView()->pinButton()->look().symbol, QStringLiteral("pin"));
    pressHotKey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelVisible(); }, waitMs));
    clickAt(insideMainWindow);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelVisible(); }, waitMs));

    // Launching again with a file queues it and shows the queue page.
    TemporaryDirectory files;
    const auto photo = files / "holiday photo.png";
    ASSERT_EQ(QProcess::execute(QStringLiteral("convert"),
                                {"-size", "40x30", "xc:orange", QString::fromStdString(photo.string())}),
              0);
    launchAgain({QString::fromStdString(photo.string())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ConversionSettingsStore::shared().queueItems().empty(); }, waitMs));
    EXPECT_EQ(ConversionSettingsStore::shared().queueItems().front().sourceURL, photo);
    EXPECT_EQ(ConversionSettingsStore::shared().activeSidebarTab(), SidebarTab::queue);
    EXPECT_TRUE(mainWindowShown());
    QTest::qWait(300);
    saveScreenshot("tray-second-launch-with-file.png");

    // Every page of the main window, at its first size and at its narrowest.
    QWidget* window = mainWindow();
    for (const QSize size : {window->size(), window->minimumSize()}) {
        window->resize(size);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->size() == size; }, waitMs));
        for (SidebarTab tab : allCases<SidebarTab>()) {
            ConversionSettingsStore::shared().setActiveSidebarTab(tab);
            paintNow(window);
            saveScreenshot(QStringLiteral("tray-main-window-%1-%2x%3.png")
                               .arg(QString::fromUtf8(rawValue(tab)).toLower())
                               .arg(size.width())
                               .arg(size.height()),
                           surroundings(window));
        }
    }
}

// A click on the action button converts the held files and empties the panel, which hides the row that held the
// button the keyboard was on. The keys pressed next reach nothing that acts: neither Quit nor another conversion.
TEST_F(TrayApplicationTest, KeysPressedAfterAPanelConversionDoNothing)
{
    QApplication::setQuitOnLastWindowClosed(false);
    ASSERT_NO_FATAL_FAILURE(startTrayHost());
    m_delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_delegate.statusItem() != nullptr; }, waitMs));
    m_delegate.showPanel();
    FloatingPanel* panel = m_delegate.panel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelVisible() && panel->windowHandle()->isExposed(); }, waitMs));

    TemporaryDirectory dropped;
    dropThreeFilesOnPanel(m_delegate, dropped);
    MenuBarPanelView* view = m_delegate.panelView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->actionRow()->isVisible(); }, waitMs));
    QWidget* convert = view->actionButton();
    // The row's height changes the window's; the click waits until the button lies where the window manager has it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->windowHandle()->isExposed(); }, waitMs));
    QTest::qWait(200);
    clickAt(convert->mapToGlobal(convert->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->actionRow()->isVisible(); }, waitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == panel->windowHandle(); }, waitMs));
    const std::size_t queued = ConversionSettingsStore::shared().queueItems().size();

    std::vector<std::pair<QAbstractButton*, std::unique_ptr<QSignalSpy>>> clicks;
    for (QAbstractButton* button : panel->findChildren<QAbstractButton*>())
        clicks.emplace_back(button, std::make_unique<QSignalSpy>(button, &QAbstractButton::clicked));
    for (const char* key : {"space", "Return"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(pressKeyAndAwaitRelease(QString::fromLatin1(key)));
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_TRUE(focused == view || focused == view->dropZone()) << focused->metaObject()->className();
        EXPECT_TRUE(focused->isVisible());
    }
    for (const auto& [button, spy] : clicks)
        EXPECT_EQ(spy->count(), 0) << button->text().toStdString() << " " << button->accessibleName().toStdString();
    EXPECT_TRUE(panelVisible());
    EXPECT_EQ(ConversionSettingsStore::shared().queueItems().size(), queued);
    saveScreenshot("tray-panel-after-conversion.png", surroundings(panel));
}

} // namespace
