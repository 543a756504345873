/*
 * Picks the implementation by Qt's platform name; any name but xcb, such as wayland, gets the
 * declining one.
 */
#include "Platform/HotKey/GlobalHotKey.h"

#include "Platform/HotKey/GlobalHotKeyNull.h"
#include "Platform/HotKey/GlobalHotKeyX11.h"

#include <QGuiApplication>

std::unique_ptr<GlobalHotKey> createGlobalHotKey()
{
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return std::make_unique<GlobalHotKeyX11>();
    return std::make_unique<GlobalHotKeyNull>();
}
