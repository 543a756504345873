#pragma once

#include "Platform/HotKey/GlobalHotKey.h"

// For sessions without X11 (Wayland, offscreen): the hot key is only available inside the application.
class GlobalHotKeyNull final : public GlobalHotKey {
    Q_OBJECT
public:
    bool registerHotKey(QString* whyNot) override;
};
