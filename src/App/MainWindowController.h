#pragma once

#include "Features/MainWindow/MainWindowServices.h"
#include "Models/ConversionOptions.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <vector>

class ConversionSettingsStore;
class QProgressDialog;
struct HandedOverFiles;
class UserDefaults;

// Owns the application's one main window and is the only way to bring it up: it selects the page, queues files
// handed over, and brings the existing window forward (restoring it when minimised) or builds a new one. The
// window's frame is kept in the user defaults across launches.
class MainWindowController : public QObject {
    Q_OBJECT

public:
    using ServicesFactory = std::function<MainWindowServices()>;

    // `services` is asked for the pages' services each time a window is built. Store and defaults must outlive
    // the controller.
    MainWindowController(ConversionSettingsStore& store, UserDefaults& defaults, ServicesFactory services,
                         QObject* parent = nullptr);
    ~MainWindowController() override;

    // The application's controller over the shared store and the standard defaults; made on first use.
    static MainWindowController& shared();

    // Files, when there are any, are queued and the queue page shown, whatever page was asked for. A folder is taken
    // as the images directly inside it, read off the GUI thread (its images are queued once it has been read, with
    // progress shown over the window while that takes long); one without images is refused with a message over
    // the window.
    void showWindow(const std::vector<std::filesystem::path>& preloadedFileURLs, SidebarTab tab);

    // The last window built; null before the first call.
    QWidget* window() const { return m_window; }

    static constexpr QSize initialSize{880, 600};
    static constexpr int frameSaveDelay = 300;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildWindow();
    void bringForward();
    void takeHandedOver(const HandedOverFiles& taken);
    void showScanProgress(std::size_t examinedFiles);
    void tellRefusal(const QString& message);
    void saveFrame();

    ConversionSettingsStore& m_store;
    UserDefaults& m_defaults;
    ServicesFactory m_services;
    QPointer<QWidget> m_window;
    // Shown while a long folder scan goes on.
    QPointer<QProgressDialog> m_scanProgress;
    // Moves and resizes arrive in bursts while the user drags; the frame is written once the burst is over.
    QTimer m_frameSaveDelay;
};
