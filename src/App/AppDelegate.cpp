#include "App/AppDelegate.h"

#include "App/AppEnvironment.h"
#include "App/AppIcon.h"
#include "App/FloatingPanel.h"
#include "Features/MenuBarPanel/MenuBarPanelView.h"
#include "Platform/HotKey/GlobalHotKey.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

namespace {

AppDelegate* s_shared = nullptr;

// How often a desktop that had no tray at launch is asked again, for a panel started after the application.
constexpr int trayWatchIntervalMs = 1000;

// Runs `work` on a later turn of the event loop, after the event being handled now.
template <typename Work>
void later(QObject* context, Work work)
{
    QTimer::singleShot(0, context, std::move(work));
}

} // namespace

AppDelegate::AppDelegate(AppEnvironment& environment, QObject* parent)
    : QObject(parent)
    , m_environment(environment)
{
}

AppDelegate::~AppDelegate()
{
    if (qApp)
        qApp->removeEventFilter(this);
    if (s_shared == this)
        s_shared = nullptr;
}

AppDelegate* AppDelegate::shared()
{
    return s_shared;
}

MenuBarPanelView* AppDelegate::panelView() const
{
    return m_panel ? static_cast<MenuBarPanelView*>(m_panel->content()) : nullptr;
}

void AppDelegate::applicationDidFinishLaunching()
{
    s_shared = this;
    QApplication::setWindowIcon(applicationIcon());
    m_environment.startAnalytics();
    m_environment.requestNotificationPermission();
    createStatusItem();
    createPanel();
    installEventMonitors();

    // Without a tray to hold the icon, the main window is the way in, and from it the panel's work.
    if (!m_statusItem) {
        m_environment.report(QStringLiteral(
            "Vemblark: this desktop has no system tray, so the main window opens instead of a tray icon."));
        m_environment.showMainWindow({}, SidebarTab::presets);
        watchForTray();
    }
}

void AppDelegate::watchForTray()
{
    m_trayWatch.setInterval(trayWatchIntervalMs);
    connect(&m_trayWatch, &QTimer::timeout, this, [this] {
        createStatusItem();
        if (m_statusItem)
            m_trayWatch.stop();
    });
    m_trayWatch.start();
}

void AppDelegate::createStatusItem()
{
    if (!m_environment.systemTrayAvailable())
        return;
    createStatusMenu();
    m_statusItem = std::make_unique<QSystemTrayIcon>();
    m_statusItem->setIcon(applicationIcon());
    // The tool tip is what assistive technology reads for a tray icon.
    m_statusItem->setToolTip(QStringLiteral("Vemblark"));
    m_statusItem->setContextMenu(m_statusMenu.get());
    connect(m_statusItem.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        m_pointerAtIconUse = QCursor::pos();
        if (reason == QSystemTrayIcon::Trigger)
            togglePanel();
    });
    m_statusItem->show();
}

void AppDelegate::createStatusMenu()
{
    m_statusMenu = std::make_unique<QMenu>();
    // A tray that shows only the menu opens it from the icon, so the pointer is near the icon then too.
    connect(m_statusMenu.get(), &QMenu::aboutToShow, this, [this] { m_pointerAtIconUse = QCursor::pos(); });
    m_statusMenu->addAction(QStringLiteral("Show Panel"), this, &AppDelegate::showPanel);
    m_statusMenu->addAction(QStringLiteral("Open Main Window"), this, [this] { openMainWindowFromPanel({}); });
    m_statusMenu->addSeparator();
    m_statusMenu->addAction(QStringLiteral("Quit"), this, [this] { m_environment.quit(); });
}

void AppDelegate::createPanel()
{
    ConversionSettingsStore& store = m_environment.settingsStore();
    MenuBarPanelView::Callbacks callbacks;
    callbacks.onOpenMainWindowCustomize = [this](std::vector<std::filesystem::path> files) {
        openMainWindowFromPanel(files);
    };
    callbacks.onOpenSettings = [this] { openMainWindowFromPanel({}); };
    callbacks.onQuit = [this] { m_environment.quit(); };
    callbacks.onTogglePin = [this](bool pinned) {
        m_isPinned = pinned;
        if (!pinned && m_panel)
            m_panel->hide();
    };
    auto* view = new MenuBarPanelView(store, std::move(callbacks), m_environment.panelEnvironment());
    m_panel = std::make_unique<FloatingPanel>(view);
    connect(m_panel.get(), &FloatingPanel::resized, this, [this] {
        if (m_panel->isVisible())
            placePanel();
    });
}

void AppDelegate::installEventMonitors()
{
    qApp->installEventFilter(this);
    m_globalHotKey = m_environment.createGlobalHotKey();
    QString whyNot;
    if (!m_globalHotKey->registerHotKey(&whyNot)) {
        m_environment.report(
            QStringLiteral("Vemblark: Super+Shift+C works only inside the application: %1.").arg(whyNot));
        return;
    }
    // The grab's key event arrives outside the normal flow of our windows' events.
    connect(m_globalHotKey.get(), &GlobalHotKey::activated, this, [this] { later(this, [this] { togglePanel(); }); });
}

void AppDelegate::openMainWindowFromPanel(const std::vector<std::filesystem::path>& files)
{
    if (!m_isPinned)
        m_panel->hide();
    later(this, [this, files] { m_environment.showMainWindow(files, SidebarTab::presets); });
}

void AppDelegate::togglePanel()
{
    applyPanelAction(toggleAction(m_panel && m_panel->isVisible(), m_isPinned));
}

void AppDelegate::applyPanelAction(PanelAction action)
{
    switch (action) {
    case PanelAction::show:
        showPanel();
        break;
    case PanelAction::hide:
        hidePanel();
        break;
    case PanelAction::none:
        break;
    }
}

void AppDelegate::showPanel()
{
    // Without a tray icon there is no panel to open: the main window stands in for it.
    if (!m_panel || !m_statusItem)
        return;
    m_panel->adjustSize();
    placePanel();
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
}

QRect AppDelegate::trayIconRect() const
{
    // A tray that embeds the icon's window tells where it is. A StatusNotifierItem host draws the icon itself and
    // tells nothing: the pointer's position when the icon was last used stands in for it, and before the icon was
    // ever used (the hot key opens the panel) the pointer's position now, where the user looks.
    const QRect reported = m_statusItem ? m_statusItem->geometry() : QRect();
    if (reported.isValid())
        return reported;
    return QRect(m_pointerAtIconUse.value_or(QCursor::pos()), QSize(1, 1));
}

void AppDelegate::placePanel()
{
    const QRect icon = trayIconRect();
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), m_panel->size());
    // The placement is the card's: the room for its shadow around it falls outside, as a window's shadow would.
    const QMargins room = m_panel->shadowRoom();
    m_panel->move(panelOrigin(icon, m_panel->size().shrunkBy(room), available) - QPoint(room.left(), room.top()));
}

void AppDelegate::hidePanel()
{
    if (m_panel && !m_isPinned)
        m_panel->hide();
}

void AppDelegate::openFiles(const std::vector<std::filesystem::path>& files)
{
    if (files.empty())
        return;
    later(this, [this, files] { m_environment.showMainWindow(files, SidebarTab::presets); });
}

bool AppDelegate::applicationShouldHandleReopen(bool visibleWindows)
{
    if (visibleWindows) {
        if (m_panel && m_panel->isVisible()) {
            m_panel->raise();
            m_panel->activateWindow();
        }
        if (m_environment.mainWindowVisible())
            m_environment.activateMainWindow();
    } else {
        m_environment.showMainWindow({}, SidebarTab::presets);
    }
    return true;
}

bool AppDelegate::hasVisibleWindows() const
{
    return (m_panel && m_panel->isVisible()) || m_environment.mainWindowVisible();
}

ClickTarget AppDelegate::clickTarget(const QWindow* window) const
{
    if (!window || (m_panel && window == m_panel->windowHandle()))
        return ClickTarget::panel;
    // An embedded tray icon is a window of its own, exactly where the tray says the icon is; its click toggles the
    // panel by itself.
    const QRect icon = m_statusItem ? m_statusItem->geometry() : QRect();
    if (icon.isValid() && QRect(window->mapToGlobal(QPoint(0, 0)), window->size()) == icon)
        return ClickTarget::trayIcon;
    return ClickTarget::elsewhere;
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    // Each input event reaches its window first and then its widgets: looking at windows sees it once.
    auto* window = qobject_cast<QWindow*>(watched);
    if (!window)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto button = static_cast<QMouseEvent*>(event)->button();
        if (button != Qt::LeftButton && button != Qt::RightButton)
            return false;
        if (outsideClickHidesPanel(m_panel && m_panel->isVisible(), m_isPinned, clickTarget(window)))
            m_panel->hide();
        return false;
    }
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && m_panel && window == m_panel->windowHandle() && !m_isPinned) {
            hidePanel();
            return true;
        }
        if (!isPanelHotKey(key->modifiers(), key->key()))
            return false;
        togglePanel();
        return true;
    }
    default:
        return false;
    }
}
