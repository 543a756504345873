/*
 * Grabs one key on the X11 root window under 32 modifier masks and turns its presses into
 * activated(). registerHotKey finds the display and key code, makes the grabs, and installs the
 * object as a native event filter only once no grab was refused. nativeEventFilter then picks the
 * matching press out of the xcb events. ungrab undoes the grabs and the filter, both after a
 * refusal and on destruction.
 */
#include "Platform/HotKey/GlobalHotKeyX11.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <array>

namespace {

constexpr unsigned int requiredModifiers = Mod4Mask | ShiftMask; // Super and Shift

// Modifiers that may be down too: the locks (Caps, Num, Scroll on most layouts) and Alt and Control.
constexpr std::array<unsigned int, 5> optionalModifiers = {LockMask, Mod2Mask, Mod3Mask, Mod1Mask, ControlMask};

// File-wide because an Xlib error handler is passed no user data.
bool s_grabFailed = false;

int recordGrabFailure(Display*, XErrorEvent* error)
{
    // The X server answers a grab with BadAccess when another client holds the same combination.
    if (error->error_code == BadAccess)
        s_grabFailed = true;
    return 0;
}

template <typename Apply>
void forEachModifierCombination(Apply apply)
{
    constexpr unsigned int combinations = 1u << optionalModifiers.size();
    // Each bit of the counter switches one optional modifier: bits = 5 (binary 00101) adds
    // LockMask and Mod3Mask.
    for (unsigned int bits = 0; bits < combinations; ++bits) {
        unsigned int modifiers = requiredModifiers;
        for (std::size_t i = 0; i < optionalModifiers.size(); ++i) {
            if (bits & (1u << i))
                modifiers |= optionalModifiers[i];
        }
        apply(modifiers);
    }
}

} // namespace

GlobalHotKeyX11::GlobalHotKeyX11() = default;

GlobalHotKeyX11::~GlobalHotKeyX11()
{
    ungrab();
}

bool GlobalHotKeyX11::registerHotKey(QString* whyNot)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) {
        if (whyNot)
            *whyNot = QStringLiteral("this desktop session has no X11 display");
        return false;
    }
    m_display = display;
    m_rootWindow = DefaultRootWindow(display);
    m_keyCode = static_cast<uint8_t>(XKeysymToKeycode(display, XK_c));
    if (m_keyCode == 0) {
        if (whyNot)
            *whyNot = QStringLiteral("the keyboard layout has no C key");
        return false;
    }

    // Grab errors arrive asynchronously: collect them with a temporary handler and a round trip.
    XSync(display, False);
    // Errors of earlier requests went to the previous handler during the sync above, so they
    // cannot count as refused grabs.
    s_grabFailed = false;
    XErrorHandler previous = XSetErrorHandler(recordGrabFailure);
    forEachModifierCombination([&](unsigned int modifiers) {
        XGrabKey(display, m_keyCode, modifiers, m_rootWindow, False, GrabModeAsync, GrabModeAsync);
    });
    XSync(display, False);
    XSetErrorHandler(previous);

    // Set before the test, since ungrab does nothing without it and some of the grabs may have
    // succeeded.
    m_grabbed = true;
    if (s_grabFailed) {
        ungrab();
        if (whyNot)
            *whyNot = QStringLiteral("another program already uses Super+Shift+C");
        return false;
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
    return true;
}

void GlobalHotKeyX11::ungrab()
{
    if (!m_grabbed)
        return;
    auto* display = static_cast<Display*>(m_display);
    forEachModifierCombination([&](unsigned int modifiers) {
        XUngrabKey(display, m_keyCode, modifiers, m_rootWindow);
    });
    XFlush(display);
    m_grabbed = false;
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool GlobalHotKeyX11::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events sent with SendEvent; without it 0x82 reads as 2, XCB_KEY_PRESS.
    if ((event->response_type & ~0x80) != XCB_KEY_PRESS)
        return false;
    auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
    if (press->event != m_rootWindow || press->detail != m_keyCode)
        return false;
    // Further bits may be set, as the locks, Alt and Control are grabbed too.
    if ((press->state & requiredModifiers) != requiredModifiers)
        return false;
    emit activated();
    return true;
}
