// The application's entry: one instance per user lives in the tray. A later launch hands its files (or a plain
// reopen) to the running instance and exits.

#include "App/AppDelegate.h"
#include "App/BatchQuit.h"
#include "App/FileSizeLimit.h"
#include "App/LaunchArguments.h"
#include "App/SecondLaunch.h"
#include "App/SystemAppEnvironment.h"
#include "App/TerminationSignals.h"
#include "Features/Batch/BatchWorkers.h"
#include "Platform/Desktop/QtMainQueue.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"
#include "Platform/WindowSystem/DisplayConnection.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char* argv[])
{
    letWritesPastTheFileSizeLimitFail();
    LaunchArguments arguments(argc, argv);
    QApplication application(arguments.qtArgc(), arguments.qtArgv());
    QApplication::setApplicationName(QStringLiteral("Vemblark"));
    QApplication::setApplicationVersion(QStringLiteral(VEMBLARK_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("vemblark"));
    // The application lives in the tray: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    const SingleInstanceChannel::Paths paths = arguments.files();
    SingleInstanceChannel channel(singleInstanceName());
    if (const std::optional<int> status = handOverToRunningInstance(channel, paths))
        return *status;

    SystemAppEnvironment environment;
    AppDelegate delegate(environment);
    routeSecondLaunches(channel, delegate);
    // Logout and `kill` quit as the Quit command does.
    TerminationSignals terminationSignals([&environment] { environment.quit(); });
    releaseChannelOnQuit(application, channel);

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
