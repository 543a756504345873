/*
 * Drives the tray application on a private X display as a person would: input goes out through the
 * xdotool program, and results are read back from screen pixels and X window properties.
 * SetUpTestSuite starts the display, bus and directories and writes the environment before a
 * fixture exists, because the fixture's members connect to that display while they are
 * constructed. SetUp then stops a test whose desktop did not come up. File drops bypass the X
 * server and reach the drop zone as Qt events.
 */
#include "TrayDesktop.h"

#include "Features/MenuBarPanel/DropZoneView.h"
#include "Features/MenuBarPanel/MenuBarPanelView.h"

#include <QDropEvent>
#include <QKeyEvent>
#include <QTest>
#include <QMimeData>
#include <QUrl>
#include <QScreen>
#include <QUuid>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

void xdotool(const QStringList& arguments)
{
    // A fatal assertion leaves only this function: the test is marked failed, but the caller runs
    // on. A program that cannot be started gives a negative code and fails here too.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0) << arguments.join(' ').toStdString();
}

void clickAt(QPoint point, int button)
{
    // --sync holds back the click until the pointer has moved, so the click cannot land at the old
    // position.
    xdotool({"mousemove", "--sync", QString::number(point.x()), QString::number(point.y()), "click",
             QString::number(button)});
}

void pressKey(const QString& keys)
{
    xdotool({"key", "--clearmodifiers", keys});
}

namespace {

// Notes that a key release reached the application; a filter sees an event before its receiver handles it.
class KeyReleaseWatch : public QObject {
public:
    bool released = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A held key yields releases marked as auto-repeat; counting one would end the wait while
        // the key is still down.
        if (event->type() == QEvent::KeyRelease && !static_cast<QKeyEvent*>(event)->isAutoRepeat())
            released = true;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

bool pressKeyAndAwaitRelease(const QString& key)
{
    KeyReleaseWatch watch;
    // Installed before the key is sent, so the release cannot arrive unwatched.
    qApp->installEventFilter(&watch);
    pressKey(key);
    // The predicate is read between passes of the event loop, after the release was handled in full.
    const bool released = QTest::qWaitFor([&] { return watch.released; }, desktopWaitMs);
    qApp->removeEventFilter(&watch);
    return released;
}

void pressHotKey()
{
    pressKey(QStringLiteral("super+shift+c"));
}

QColor screenPixel(QPoint point)
{
    // Window 0 is the whole screen, so the pixel belongs to whichever window lies on top there. A
    // failed grab gives an invalid colour.
    return QGuiApplication::primaryScreen()->grabWindow(0, point.x(), point.y(), 1, 1).toImage().pixelColor(0, 0);
}

void saveScreenshot(const QString& name, const QRect& area)
{
    const auto file = testArtifactsDirectory() / name.toStdString();
    QStringList arguments = {"-window", "root"};
    // The default QRect is invalid and means the whole screen. A 300 by 200 area at (10, 20)
    // becomes "300x200+10+20".
    if (area.isValid()) {
        arguments << "-crop"
                  << QStringLiteral("%1x%2+%3+%4").arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y());
    }
    // The exit code is ignored: a screenshot is an aid, and its failure does not fail the test.
    QProcess::execute(QStringLiteral("import"), arguments << QString::fromStdString(file.string()));
}

namespace {

xcb_connection_t* x11Connection()
{
    // Null when Qt runs on another platform than X11.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    // Waits for the server's answer. The 0 asks it to create the atom if the name is new, so a
    // result of 0 means the request itself failed.
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : 0;
    std::free(reply);
    return value;
}

std::vector<uint32_t> property(xcb_connection_t* connection, xcb_window_t window, const char* name, xcb_atom_t type)
{
    // Reads from offset 0 at most 1024 units of 32 bits. The reply is allocated by xcb and must be
    // freed here, after its values are copied.
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atom(connection, name), type, 0, 1024), nullptr);
    std::vector<uint32_t> values;
    // An absent property has format 0, so it yields an empty list, as a failed request does.
    if (reply && reply->format == 32) {
        const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        // The length is in bytes: 12 bytes make three values.
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

} // namespace

// Asks the server rather than Qt, so it sees what the window manager changed. The desktop property
// must hold exactly one value, 0xFFFFFFFF, the number for all desktops; an absent property gives
// an empty list and so false.
bool panelHintsHeld(const FloatingPanel& panel)
{
    xcb_connection_t* connection = x11Connection();
    const auto window = static_cast<xcb_window_t>(panel.winId());
    const std::vector<uint32_t> states = property(connection, window, "_NET_WM_STATE", XCB_ATOM_ATOM);
    const auto has = [&](const char* name) {
        return std::find(states.begin(), states.end(), atom(connection, name)) != states.end();
    };
    // Window managers tell "on every desktop" by the desktop number; not all of them add the sticky state too.
    return has("_NET_WM_STATE_SKIP_TASKBAR") && has("_NET_WM_STATE_SKIP_PAGER")
        && property(connection, window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL) == std::vector<uint32_t>{0xFFFFFFFF};
}

void dropThreeFilesOnPanel(AppDelegate& delegate, const TemporaryDirectory& folder)
{
    QMimeData drag;
    drag.setUrls({QUrl::fromLocalFile(QString::fromStdString((folder / "IMG_2041.png").string())),
                  QUrl::fromLocalFile(QString::fromStdString((folder / "screenshot.png").string())),
                  QUrl::fromLocalFile(QString::fromStdString((folder / "scan-page-1.tiff").string()))});
    // The enter event goes first, as in a real drag. sendEvent returns after the zone has handled
    // the event, so the mime data may live on this stack.
    DropZoneView* zone = delegate.panelView()->dropZone();
    QDragEnterEvent enter(zone->rect().center(), Qt::CopyAction, &drag, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &enter);
    QDropEvent drop(QPointF(zone->rect().center()), Qt::CopyAction, &drag, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &drop);
}

QRect cardOnScreen(const FloatingPanel& panel)
{
    // A 300 by 400 window at (100, 50) with 20 pixels of room on each side gives a 260 by 360 card
    // at (120, 70).
    return panel.geometry().marginsRemoved(panel.shadowRoom());
}

void TrayDesktopTest::SetUpTestSuite()
{
    s_display = new VirtualDisplay(1280, 800);
    s_bus = new PrivateSessionBus;
    s_config = new TemporaryDirectory;
    s_runtime = new TemporaryDirectory;
    // Must be set before the fixture constructs its QApplication, which picks its platform and
    // display from these variables.
    qputenv("DISPLAY", QByteArray::fromStdString(s_display->name()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(s_bus->address()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(s_config->path().string()));
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(s_runtime->path().string()));
    // The analytics client keeps its files under the data home.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((s_config->path() / "data").string()));
    // A fresh UUID gives each run its own name, shared by the tests of the suite.
    qputenv("VEMBLARK_INSTANCE_NAME", ("vemblark-test-" + QUuid::createUuid().toString(QUuid::Id128)).toUtf8());
    qputenv("VEMBLARK_ANALYTICS_HOST", "http://127.0.0.1:9");
}

void TrayDesktopTest::SetUp()
{
    // Runs after the members are constructed. The display is checked first because the window
    // manager depends on it; a fatal failure here skips the test's body.
    ASSERT_TRUE(s_display->isRunning()) << s_display->whyNot();
    ASSERT_FALSE(s_bus->address().empty()) << s_bus->whyNot();
    ASSERT_TRUE(m_windowManager.isReady()) << m_windowManager.whyNot();
}

void TrayDesktopTest::TearDownTestSuite()
{
    // By now the last fixture and its QApplication are gone, so nothing of theirs still uses the
    // display, which goes last.
    delete s_runtime;
    delete s_config;
    delete s_bus;
    delete s_display;
}
