// The application's entry: one instance per user lives in the tray. A later launch hands its files (or a plain
// reopen) to the running instance and exits.

#include "App/AppDelegate.h"
#include "App/BatchQuit.h"
#include "App/SecondLaunch.h"
#include "App/SystemAppEnvironment.h"
#include "Features/Batch/BatchWorkers.h"
#include "Platform/Desktop/QtMainQueue.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"
#include "Platform/WindowSystem/DisplayConnection.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <chrono>

namespace {

// How long quitting waits for the batches to finish the files they are converting.
constexpr std::chrono::seconds batchStopLimit{5};

// The files named on the command line, as absolute paths: the running instance has another working directory.
QStringList filesToOpen(const QStringList& arguments)
{
    QStringList paths;
    for (const QString& argument : arguments.mid(1)) {
        if (!argument.startsWith(QLatin1Char('-')))
            paths.append(QFileInfo(argument).absoluteFilePath());
    }
    return paths;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vemblark"));
    QApplication::setApplicationVersion(QStringLiteral(VEMBLARK_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("vemblark"));
    // The application lives in the tray: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    const QStringList paths = filesToOpen(QApplication::arguments());
    SingleInstanceChannel channel(singleInstanceName());
    if (const std::optional<int> status = handOverToRunningInstance(channel, paths))
        return *status;

    SystemAppEnvironment environment;
    AppDelegate delegate(environment);
    routeSecondLaunches(channel, delegate);

    QTimer::singleShot(0, &delegate, [&delegate, paths] {
        delegate.applicationDidFinishLaunching();
        delegate.openFiles(paths);
    });
    stopBatchesOnQuit(application, BatchWorkers::shared());
    DisplayLossGuard displayLoss(
        BatchWorkers::shared(), [] { QtMainQueue::shared().close(); }, &displayConnectionLost, batchStopLimit);
    const int status = QApplication::exec();
    endBatchesBeforeExit(BatchWorkers::shared(), batchStopLimit, status);
    return status;
}
