#pragma once

#include "Platform/HotKey/GlobalHotKey.h"

#include <QAbstractNativeEventFilter>

#include <cstdint>

// A passive key grab on the root window. The grab is made for every combination of the lock modifiers and of
// the extra modifiers (Alt, Control), so Caps Lock or Num Lock do not defeat it and Super+Alt+Shift+C still counts.
class GlobalHotKeyX11 final : public GlobalHotKey, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    GlobalHotKeyX11();
    ~GlobalHotKeyX11() override;

    bool registerHotKey(QString* whyNot) override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void ungrab();

    void* m_display = nullptr;
    unsigned long m_rootWindow = 0;
    uint8_t m_keyCode = 0;
    bool m_grabbed = false;
};
