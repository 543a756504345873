#include "App/SecondLaunch.h"

#include "App/AppDelegate.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"

#include <cstdio>

QString singleInstanceName()
{
    const QString name = qEnvironmentVariable("VEMBLARK_INSTANCE_NAME");
    return name.isEmpty() ? QStringLiteral("vemblark") : name;
}

std::optional<int> handOverToRunningInstance(SingleInstanceChannel& channel, const QStringList& paths)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (channel.forwardToRunningInstance(paths)) {
        case SingleInstanceChannel::Forwarding::forwarded:
            return 0;
        case SingleInstanceChannel::Forwarding::noAnswer:
            std::fprintf(stderr, "Vemblark is already running but does not answer.\n");
            return 1;
        case SingleInstanceChannel::Forwarding::noInstance:
            if (channel.listen())
                return std::nullopt;
            // Another launch started listening meanwhile: ask it, once more.
            break;
        }
    }
    std::fprintf(stderr, "Vemblark could not take its place as the running instance.\n");
    return 1;
}

void routeSecondLaunches(SingleInstanceChannel& channel, AppDelegate& delegate)
{
    QObject::connect(&channel, &SingleInstanceChannel::filesOpened, &delegate, &AppDelegate::openFiles);
    QObject::connect(&channel, &SingleInstanceChannel::reopened, &delegate,
                     [&delegate] { delegate.applicationShouldHandleReopen(delegate.hasVisibleWindows()); });
}
