#include "App/MainWindowController.h"

#include "Features/MainWindow/MainWindowView.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/UserDefaults/UserDefaults.h"
#include "Platform/Desktop/QtMainQueue.h"
#include "Services/HandedOverFilesScan.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProgressDialog>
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
    m_store.setActiveSidebarTab(tab);
    // A handed-over folder is read on a thread of its own: the window comes up at once, and its files arrive when
    // the folder has been read, with progress shown meanwhile when that takes long.
    const QPointer<MainWindowController> controller(this);
    HandedOverFilesScan::start(
        preloadedFileURLs, QtMainQueue::shared(),
        [controller](HandedOverFiles taken) {
            if (controller)
                controller->takeHandedOver(taken);
        },
        [controller](std::size_t examined) {
            if (controller)
                controller->showScanProgress(examined);
        });
    // A minimised window still counts as open: it is restored rather than replaced by a second one.
    if (!m_window || !m_window->isVisible())
        buildWindow();
    bringForward();
}

void MainWindowController::takeHandedOver(const HandedOverFiles& taken)
{
    if (m_scanProgress)
        m_scanProgress->close();
    if (!taken.files.empty()) {
        m_store.addFilesToQueue(taken.files);
        m_store.setActiveSidebarTab(SidebarTab::queue);
    }
    const QString refusal = taken.refusalMessage();
    if (!refusal.isEmpty() && m_window)
        tellRefusal(refusal);
}

void MainWindowController::showScanProgress(std::size_t examinedFiles)
{
    if (!m_window)
        return;
    if (!m_scanProgress) {
        // Over the window without blocking it; a busy bar, since how many files the folder holds is not known.
        m_scanProgress = new QProgressDialog(m_window);
        m_scanProgress->setObjectName("folderScanProgress");
        m_scanProgress->setWindowTitle(QStringLiteral("Vemblark"));
        m_scanProgress->setCancelButton(nullptr);
        m_scanProgress->setRange(0, 0);
        m_scanProgress->setAttribute(Qt::WA_DeleteOnClose);
        m_scanProgress->setMinimumDuration(0);
        m_scanProgress->show();
    }
    m_scanProgress->setLabelText(HandedOverFilesScan::progressText(examinedFiles));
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
