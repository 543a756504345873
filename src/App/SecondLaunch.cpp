/*
 * Decides whether a launch becomes the listening instance or gives its files to the one already
 * running. handOverToRunningInstance() alternates between forwarding and listening until one of
 * them settles the matter or the deadline passes; its failures share one path that prints the
 * message and tells the user. A process that carries on can use the last two functions to tie the
 * channel to quitting and to the delegate.
 */
#include "App/SecondLaunch.h"

#include "App/AppDelegate.h"
#include "App/BatchQuit.h"

#include <QCoreApplication>
#include <QFile>
#include <QMessageBox>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The most files a message names; the rest are counted.
constexpr qsizetype namedFiles = 10;

QString notOpenedMessage(const QString& reason, const SingleInstanceChannel::Paths& paths)
{
    if (paths.empty())
        return reason;
    QStringList lines{reason, QStringLiteral("These files were not opened:")};
    // With 13 paths, ten are named and the last line reads "and 3 more"; with exactly ten, no such
    // line is added.
    const qsizetype count = static_cast<qsizetype>(paths.size());
    const qsizetype named = std::min(count, namedFiles);
    for (qsizetype index = 0; index < named; ++index)
        lines << QFile::decodeName(QByteArray::fromStdString(paths[static_cast<size_t>(index)].native()));
    if (count > named)
        lines << QStringLiteral("and %1 more").arg(count - named);
    return lines.join(QLatin1Char('\n'));
}

int fail(const QString& reason, const SingleInstanceChannel::Paths& paths, const TellUser& tellUser)
{
    const QString message = notOpenedMessage(reason, paths);
    std::fprintf(stderr, "%s\n", qPrintable(message));
    tellUser(message);
    return 1;
}

} // namespace

QString singleInstanceName()
{
    // An unset variable and one set to nothing both read as empty, so both give the default name.
    const QString name = qEnvironmentVariable("VEMBLARK_INSTANCE_NAME");
    return name.isEmpty() ? QStringLiteral("vemblark") : name;
}

std::chrono::milliseconds previousInstanceLimit()
{
    // Beyond its conversions the process only takes down its windows.
    return batchStopLimit + 5s;
}

void tellUserInAMessageBox(const QString& message)
{
    // This creates a widget, so a QApplication must exist by now; exec() then blocks until the box
    // is closed.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Vemblark"), message);
    box.setTextFormat(Qt::PlainText); // the message names files, which are text, not markup
    box.exec();
}

std::optional<int> handOverToRunningInstance(SingleInstanceChannel& channel, const SingleInstanceChannel::Paths& paths,
                                             const TellUser& tellUser)
{
    using Forwarding = SingleInstanceChannel::Forwarding;
    using Listening = SingleInstanceChannel::Listening;
    // Another launch may hold the name and not listen yet, for as long as it waits for the instance before it.
    const auto deadline = std::chrono::steady_clock::now() + previousInstanceLimit() + 5s;
    constexpr std::chrono::milliseconds pause{50};
    // Each pass tries forwarding first, because a launch that held the name during the last pass
    // may be listening by now. The deadline is checked only between passes, so at least one pass
    // runs and none is cut short.
    do {
        switch (channel.forwardToRunningInstance(paths)) {
        case Forwarding::forwarded:
            return 0;
        case Forwarding::noAnswer:
            return fail(QStringLiteral("Vemblark is already running but does not answer."), paths, tellUser);
        case Forwarding::noInstance:
            // This leaves only the switch, so the same pass goes on to listen().
            break;
        }
        switch (channel.listen(previousInstanceLimit())) {
        case Listening::listening:
            return std::nullopt;
        case Listening::failed:
            // Running without the channel is better than not running at all.
            std::fprintf(stderr, "Vemblark: later launches cannot hand their files to this one.\n");
            return std::nullopt;
        case Listening::anotherInstance:
            std::this_thread::sleep_for(pause);
            break;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return fail(QStringLiteral("Vemblark is already starting but does not answer."), paths, tellUser);
}

void releaseChannelOnQuit(QCoreApplication& application, SingleInstanceChannel& channel)
{
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &channel, &SingleInstanceChannel::release);
}

void routeSecondLaunches(SingleInstanceChannel& channel, AppDelegate& delegate)
{
    QObject::connect(&channel, &SingleInstanceChannel::filesOpened, &delegate, &AppDelegate::openFiles);
    // Visibility is read when the request arrives, not when the connection is made. With the
    // delegate as context object, the connection ends when the delegate is destroyed, so the
    // captured reference is not used after that.
    QObject::connect(&channel, &SingleInstanceChannel::reopened, &delegate,
                     [&delegate] { delegate.applicationShouldHandleReopen(delegate.hasVisibleWindows()); });
}
