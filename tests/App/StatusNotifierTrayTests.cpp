// The tray application on a desktop whose tray is a StatusNotifierItem host, run in its own process: Qt decides
// once per process which kind of tray it talks to. Such a host draws the icon itself and tells the application
// nothing of where it is.

#include "Support/Contrast.h"
#include "TrayDesktop.h"

#include "App/PanelRules.h"
#include "Features/MenuBarPanel/MenuBarPanelView.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QImage>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <cmath>

namespace {

constexpr int waitMs = desktopWaitMs;
const QColor trayColour(0x2b, 0x2b, 0x2b);

// Runs dbus-send on the session bus while this process keeps answering on its event loop; its printed reply.
QString busCall(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("dbus-send"), QStringList{"--session", "--print-reply"} + arguments);
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, waitMs))
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The first quoted text of a dbus-send reply.
QString firstQuoted(const QString& reply)
{
    const qsizetype start = reply.indexOf(QLatin1Char('"'));
    const qsizetype end = reply.indexOf(QLatin1Char('"'), start + 1);
    return start < 0 || end < 0 ? QString() : reply.mid(start + 1, end - start - 1);
}

QString busProperty(const QString& service, const QString& path, const QString& interface, const QString& name)
{
    return busCall({"--dest=" + service, path, "org.freedesktop.DBus.Properties.Get", "string:" + interface,
                    "string:" + name});
}

// Where the tray shows the icon in `strip`: the pixels of its blue disc, in the first run of columns that hold any.
// The host may list one item twice, under its bus name and under the name its signals come from.
QRect findIcon(const QImage& strip, QPoint stripOrigin)
{
    QRect area;
    for (int x = 0; x < strip.width(); ++x) {
        QRect column;
        for (int y = 0; y < strip.height(); ++y) {
            const QColor pixel = strip.pixelColor(x, y);
            if (pixel.blue() - pixel.red() >= 60)
                column |= QRect(stripOrigin + QPoint(x, y), QSize(1, 1));
        }
        if (column.isEmpty() && !area.isEmpty())
            break;
        area |= column;
    }
    return area;
}

class StatusNotifierTrayTest : public TrayDesktopTest {
protected:
    // The watcher runs on its own and is waited for before the host starts: a host that starts a watcher itself
    // races it and may end before registering.
    void startTrayHost()
    {
        m_trayWatcher.emplace(std::vector<std::string>{"status-notifier-watcher"}, std::vector<std::string>{},
                              [](const HelperProgram&) { return watcherAnswers(); });
        ASSERT_TRUE(m_trayWatcher->isReady()) << m_trayWatcher->whyNot();
        m_trayHost.emplace(
            std::vector<std::string>{"gtk-sni-tray-standalone", "--bottom", "--center", "--color",
                                     trayColour.name().toStdString()},
            std::vector<std::string>{}, [](const HelperProgram&) { return hostRegistered(); });
        ASSERT_TRUE(m_trayHost->isReady()) << m_trayHost->whyNot();
    }

    // The watcher's answer to whether a host registered; an error while no watcher is on the bus.
    static QDBusMessage askWhetherAHostRegistered()
    {
        return QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"))
            << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered"));
    }

    static bool watcherAnswers() { return askWhetherAHostRegistered().type() == QDBusMessage::ReplyMessage; }

    static bool hostRegistered()
    {
        const QDBusMessage reply = askWhetherAHostRegistered();
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
            && reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
    }
};

TEST_F(StatusNotifierTrayTest, ThePanelOpensAtTheIconAndStaysOnScreenAsItGrows)
{
    ASSERT_NO_FATAL_FAILURE(startTrayHost());
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    m_delegate.applicationDidFinishLaunching();
    QSystemTrayIcon* icon = m_delegate.statusItem();
    ASSERT_NE(icon, nullptr);
    // The host tells nothing of where it draws the icon.
    EXPECT_FALSE(icon->geometry().isValid());

    // The host shows the icon in its bar at the bottom of the screen, readable on the bar's dark grey.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QRect available;
    QRect shown;
    QImage strip;
    QRect bar;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            available = QGuiApplication::primaryScreen()->availableGeometry();
            bar = QRect(available.left(), available.bottom() + 1, screen.width(), screen.bottom() - available.bottom());
            if (bar.height() <= 0)
                return false;
            strip = QGuiApplication::primaryScreen()->grabWindow(0, bar.x(), bar.y(), bar.width(), bar.height()).toImage();
            shown = findIcon(strip, bar.topLeft());
            return shown.width() >= 12;
        },
        waitMs));
    saveScreenshot("sni-tray-icon.png", shown.adjusted(-20, -8, 20, 8) & screen);
    const QColor disc = discColour(strip, shown.translated(-bar.topLeft()));
    EXPECT_GE(contrastRatio(disc, trayColour), 3.0) << disc.name().toStdString();

    // The hot key, before the icon was ever clicked, opens the panel at the pointer, its card whole on screen.
    const QPoint elsewhere(available.right() - 30, available.top() + 20);
    xdotool({"mousemove", QString::number(elsewhere.x()), QString::number(elsewhere.y())});
    pressHotKey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelVisible(); }, waitMs));
    FloatingPanel* panel = m_delegate.panel();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QRect card = cardOnScreen(*panel);
            return card.topLeft() == panelOrigin(QRect(elsewhere, QSize(1, 1)), card.size(), available);
        },
        waitMs))
        << cardOnScreen(*panel).x() << "," << cardOnScreen(*panel).y();
    EXPECT_TRUE(available.contains(cardOnScreen(*panel)));
    saveScreenshot("sni-tray-panel-hot-key.png");
    pressHotKey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelVisible(); }, waitMs));

    // A click on the icon opens the panel with its card centred on the pointer, kept 10 px from the screen's edge,
    // and just above the bar.
    const QPoint pointer = shown.center();
    clickAt(pointer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelVisible(); }, waitMs));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QRect card = cardOnScreen(*panel);
            return card.topLeft() == panelOrigin(QRect(pointer, QSize(1, 1)), card.size(), available)
                && card.bottom() == available.bottom();
        },
        waitMs))
        << cardOnScreen(*panel).y() << " " << cardOnScreen(*panel).height();
    saveScreenshot("sni-tray-panel-open.png");

    // Files make it taller: it grows upwards, its bottom stays above the bar, and Quit stays within reach.
    const int restingHeight = panel->height();
    TemporaryDirectory dropped;
    dropThreeFilesOnPanel(m_delegate, dropped);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->height() > restingHeight; }, waitMs));
    // The window is moved before its children are laid out again, so the settled state is awaited as a whole.
    QWidget* quit = m_delegate.panelView()->quitButton();
    const auto quitShown = [&] { return QRect(quit->mapToGlobal(QPoint(0, 0)), quit->size()); };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return cardOnScreen(*panel).bottom() == available.bottom() && available.contains(quitShown()); },
        waitMs))
        << cardOnScreen(*panel).bottom() << " " << quitShown().y() << " " << quitShown().height();
    EXPECT_GE(cardOnScreen(*panel).top(), available.top());
    panel->repaint();
    QGuiApplication::sync();
    saveScreenshot("sni-tray-panel-with-files.png");

    // The host's menu for the icon holds the panel, the main window and Quit.
    const QString registered = firstQuoted(busProperty(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                                       QStringLiteral("/StatusNotifierWatcher"),
                                                       QStringLiteral("org.kde.StatusNotifierWatcher"),
                                                       QStringLiteral("RegisteredStatusNotifierItems")));
    ASSERT_FALSE(registered.isEmpty());
    const qsizetype slash = registered.indexOf(QLatin1Char('/'));
    const QString service = slash < 0 ? registered : registered.left(slash);
    const QString itemPath = slash < 0 ? QStringLiteral("/StatusNotifierItem") : registered.mid(slash);
    const QString menuReply
        = busProperty(service, itemPath, QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu"));
    const QString menuPath = menuReply.section(QLatin1Char(' '), -1).trimmed().remove(QLatin1Char('"'));
    ASSERT_TRUE(menuPath.startsWith(QLatin1Char('/'))) << menuReply.toStdString();
    const QString layout
        = busCall({"--dest=" + service, menuPath, "com.canonical.dbusmenu.GetLayout", "int32:0", "int32:-1",
                   "array:string:"});
    for (const char* label : {"Show Panel", "Open Main Window", "Quit"})
        EXPECT_TRUE(layout.contains(QStringLiteral("\"%1\"").arg(QLatin1String(label)))) << label;
}

} // namespace
