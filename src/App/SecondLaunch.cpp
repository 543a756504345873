#include "App/SecondLaunch.h"

#include "App/AppDelegate.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"

QString singleInstanceName()
{
    const QString name = qEnvironmentVariable("VEMBLARK_INSTANCE_NAME");
    return name.isEmpty() ? QStringLiteral("vemblark") : name;
}

void routeSecondLaunches(SingleInstanceChannel& channel, AppDelegate& delegate)
{
    QObject::connect(&channel, &SingleInstanceChannel::filesOpened, &delegate, &AppDelegate::openFiles);
    QObject::connect(&channel, &SingleInstanceChannel::reopened, &delegate,
                     [&delegate] { delegate.applicationShouldHandleReopen(delegate.hasVisibleWindows()); });
}
