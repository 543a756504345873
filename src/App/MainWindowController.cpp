#include "App/MainWindowController.h"

#include "Features/MainWindow/MainWindowView.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/UserDefaults/UserDefaults.h"
#include "Services/HandedOverFiles.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

MainWindowController::MainWindowController(ConversionSettingsStore& store, UserDefaults& defaults,
                                           ServicesFactory services, QObject* parent)
    : QObject(parent), m_store(store), m_defaults(defaults), m_services(std::move(services))
{
    m_frameSaveDelay.setSingleShot(true);
    m_frameSaveDelay.setInterval(frameSaveDelay);
    connect(&m_frameSaveDelay, &QTimer::timeout, this, &MainWindowController::saveFrame);
}

MainWindowController::~MainWindowController()
{
    delete m_window;
}

MainWindowController& MainWindowController::shared()
{
    static auto* controller = new MainWindowController(ConversionSettingsStore::shared(), UserDefaults::standard(), [] {
        return MainWindowServices::makeDefault(ConversionSettingsStore::shared());
    });
    return *controller;
}

void MainWindowController::showWindow(const std::vector<std::filesystem::path>& preloadedFileURLs, SidebarTab tab)
{
    const HandedOverFiles taken = takeHandedOverFiles(preloadedFileURLs);
    m_store.setActiveSidebarTab(tab);
    if (!taken.files.empty()) {
        m_store.addFilesToQueue(taken.files);
        m_store.setActiveSidebarTab(SidebarTab::queue);
    }
    // A minimised window still counts as open: it is restored rather than replaced by a second one.
    if (!m_window || !m_window->isVisible())
        buildWindow();
    bringForward();
    const QString refusal = taken.refusalMessage();
    if (!refusal.isEmpty())
        tellRefusal(refusal);
}

void MainWindowController::tellRefusal(const QString& message)
{
    // Over the window, without blocking: files handed over meanwhile still arrive.
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Vemblark"), message, QMessageBox::Ok, m_window);
    box->setObjectName("refusedFoldersMessage");
    box->setTextFormat(Qt::PlainText); // folder names are text, not markup
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void MainWindowController::buildWindow()
{
    if (m_window) {
        m_window->removeEventFilter(this);
        m_window->deleteLater();
    }
    auto* window = new QWidget;
    window->setObjectName("mainWindow");
    window->setWindowTitle(QStringLiteral("Vemblark"));
    // The application lives on in the tray: closing its main window must not end it.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new MainWindowView(m_services()));

    // Centred first, so that a frame kept from an earlier run replaces the centred one.
    window->resize(initialSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), initialSize);
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    if (const std::optional<QByteArray> frame = m_defaults.data(DefaultsKey::mainWindowFrame))
        window->restoreGeometry(*frame);
    window->installEventFilter(this);
    m_window = window;
}

void MainWindowController::bringForward()
{
    if (m_window->isMinimized())
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

bool MainWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window) {
        const bool shown = m_window->isVisible() && !m_window->isMinimized();
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
            // Kept as it changes, so the frame survives a quit without a close too.
            if (shown)
                m_frameSaveDelay.start();
            break;
        case QEvent::Close:
            if (shown)
                saveFrame();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void MainWindowController::saveFrame()
{
    m_frameSaveDelay.stop();
    if (!m_window)
        return;
    // A failed write keeps the previous frame; the window itself is unaffected, so nothing is reported.
    (void)m_defaults.setData(DefaultsKey::mainWindowFrame, m_window->saveGeometry());
}
