/*
 * Declines every registration, giving the reason only when whyNot is set.
 */
#include "Platform/HotKey/GlobalHotKeyNull.h"

bool GlobalHotKeyNull::registerHotKey(QString* whyNot)
{
    if (whyNot)
        *whyNot = QStringLiteral("this desktop session has no X11 display");
    return false;
}
