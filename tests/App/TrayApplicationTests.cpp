// The tray application on a real X server with a real window manager and tray host, driven by synthetic input
// the way a person would use it. A second launch is the real program, talking to this instance.

#include "App/AppDelegate.h"
#include "App/FloatingPanel.h"
#include "App/MainWindowController.h"
#include "App/PanelRules.h"
#include "App/SecondLaunch.h"
#include "App/SystemAppEnvironment.h"
#include "Features/MenuBarPanel/CircleSymbolButton.h"
#include "Features/MenuBarPanel/DropZoneView.h"
#include "Features/MenuBarPanel/MenuBarPanelView.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"
#include "Support/PrivateSessionBus.h"
#include "Support/TemporaryDirectory.h"
#include "Support/VirtualDisplay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMimeData>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QUuid>
#include <QtGui/qguiapplication_platform.h>

#include <gtest/gtest.h>

#include <fstream>

#include <xcb/xcb.h>

namespace {

constexpr int waitMs = 10000;

// Keeps a helper program (window manager, tray host) running for the test's lifetime.
class BackgroundProgram {
public:
    BackgroundProgram(const QString& program, const QStringList& arguments)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(program, arguments);
    }
    ~BackgroundProgram()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }

private:
    QProcess m_process;
};

void xdotool(const QStringList& arguments)
{
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0) << arguments.join(' ').toStdString();
}

void clickAt(QPoint point)
{
    xdotool({"mousemove", "--sync", QString::number(point.x()), QString::number(point.y()), "click", "1"});
}

void pressHotKey()
{
    xdotool({"key", "--clearmodifiers", "super+shift+c"});
}

// What the screen shows at `point`, as a person would see it.
QColor screenPixel(QPoint point)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, point.x(), point.y(), 1, 1).toImage().pixelColor(0, 0);
}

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

void saveScreenshot(const QString& name, const QRect& area = QRect())
{
    const auto file = testArtifactsDirectory() / name.toStdString();
    QStringList arguments = {"-window", "root"};
    if (area.isValid()) {
        arguments << "-crop"
                  << QStringLiteral("%1x%2+%3+%4").arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y());
    }
    QProcess::execute(QStringLiteral("import"), arguments << QString::fromStdString(file.string()));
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

class TrayApplicationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_display = new VirtualDisplay(1280, 800);
        s_bus = new PrivateSessionBus;
        s_config = new TemporaryDirectory;
        s_runtime = new TemporaryDirectory;
        qputenv("DISPLAY", QByteArray::fromStdString(s_display->name()));
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(s_bus->address()));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(s_config->path().string()));
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(s_runtime->path().string()));
        qputenv("VEMBLARK_INSTANCE_NAME", ("vemblark-test-" + QUuid::createUuid().toString(QUuid::Id128)).toUtf8());
        qputenv("VEMBLARK_ANALYTICS_HOST", "http://127.0.0.1:9");
    }
    static void TearDownTestSuite()
    {
        delete s_runtime;
        delete s_config;
        delete s_bus;
        delete s_display;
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

    bool panelVisible() const { return m_delegate.panel()->isVisible(); }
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

    static inline VirtualDisplay* s_display = nullptr;
    static inline PrivateSessionBus* s_bus = nullptr;
    static inline TemporaryDirectory* s_config = nullptr;
    static inline TemporaryDirectory* s_runtime = nullptr;

    int m_argc = 1;
    char m_arg0[32] = "TrayApplicationTests";
    char* m_argv[2] = {m_arg0, nullptr};
    BackgroundProgram m_windowManager{QStringLiteral("openbox"), {}};
    BackgroundProgram m_trayHost{QStringLiteral("trayer"),
                                 {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                                  "--SetDockType", "true", "--expand", "false"}};
    QApplication m_application{m_argc, m_argv};
    SystemAppEnvironment m_environment;
    AppDelegate m_delegate{m_environment};
    SingleInstanceChannel m_channel{singleInstanceName()};
};

} // namespace

TEST_F(TrayApplicationTest, TrayIconPanelHotKeyAndSecondLaunchesWorkTogether)
{
    ASSERT_TRUE(s_display->isRunning());
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, waitMs));
    QApplication::setQuitOnLastWindowClosed(false);
    ASSERT_EQ(m_channel.listen(), SingleInstanceChannel::Listening::listening);
    routeSecondLaunches(m_channel, m_delegate);
    m_delegate.applicationDidFinishLaunching();

    // The icon appears in the tray, and a click on it opens the panel just under it.
    QSystemTrayIcon* icon = m_delegate.statusItem();
    ASSERT_NE(icon, nullptr);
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
    QMimeData drag;
    drag.setUrls({QUrl::fromLocalFile(QString::fromStdString((dropped / "IMG_2041.png").string())),
                  QUrl::fromLocalFile(QString::fromStdString((dropped / "screenshot.png").string())),
                  QUrl::fromLocalFile(QString::fromStdString((dropped / "scan-page-1.tiff").string()))});
    DropZoneView* zone = m_delegate.panelView()->dropZone();
    QDragEnterEvent enter(zone->rect().center(), Qt::CopyAction, &drag, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &enter);
    QDropEvent drop(QPointF(zone->rect().center()), Qt::CopyAction, &drag, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &drop);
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
