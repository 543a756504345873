#include "App/SecondLaunch.h"

#include "App/AppDelegate.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"

#include <chrono>
#include <cstdio>
#include <thread>

QString singleInstanceName()
{
    const QString name = qEnvironmentVariable("VEMBLARK_INSTANCE_NAME");
    return name.isEmpty() ? QStringLiteral("vemblark") : name;
}

std::optional<int> handOverToRunningInstance(SingleInstanceChannel& channel, const QStringList& paths)
{
    using Forwarding = SingleInstanceChannel::Forwarding;
    using Listening = SingleInstanceChannel::Listening;
    // Another launch may hold the name and not listen yet; it is given this long to begin.
    constexpr int attempts = 20;
    constexpr std::chrono::milliseconds pause{50};
    for (int attempt = 0; attempt < attempts; ++attempt) {
        switch (channel.forwardToRunningInstance(paths)) {
        case Forwarding::forwarded:
            return 0;
        case Forwarding::noAnswer:
            std::fprintf(stderr, "Vemblark is already running but does not answer.\n");
            return 1;
        case Forwarding::noInstance:
            break;
        }
        switch (channel.listen()) {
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
    }
    std::fprintf(stderr, "Vemblark is already starting but does not answer.\n");
    return 1;
}

void routeSecondLaunches(SingleInstanceChannel& channel, AppDelegate& delegate)
{
    QObject::connect(&channel, &SingleInstanceChannel::filesOpened, &delegate, &AppDelegate::openFiles);
    QObject::connect(&channel, &SingleInstanceChannel::reopened, &delegate,
                     [&delegate] { delegate.applicationShouldHandleReopen(delegate.hasVisibleWindows()); });
}
