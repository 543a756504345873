// The application's entry: one instance per user lives in the tray. A later launch hands its files (or a plain
// reopen) to the running instance and exits.

#include "App/AppDelegate.h"
#include "App/SecondLaunch.h"
#include "App/SystemAppEnvironment.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

namespace {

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
    if (channel.forwardToRunningInstance(paths))
        return 0;
    channel.listen();

    SystemAppEnvironment environment;
    AppDelegate delegate(environment);
    routeSecondLaunches(channel, delegate);

    QTimer::singleShot(0, &delegate, [&delegate, paths] {
        delegate.applicationDidFinishLaunching();
        delegate.openFiles(paths);
    });
    return QApplication::exec();
}
