/*
 * Reads the error state xcb keeps for Qt's own X11 connection; without an application object the
 * answer is false.
 */
#include "Platform/WindowSystem/DisplayConnection.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

bool displayConnectionLost()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    return connection && xcb_connection_has_error(connection) != 0;
}
