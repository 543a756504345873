/*
 * Exercises the global hot key against a real X server on a virtual display, with key presses sent
 * by a separate tool. The fixture starts the display, points Qt at it and only then creates the
 * application. One test counts the activations for different key combinations; the other takes the
 * combination first over a second connection and expects registration to fail with a reason.
 */
#include "Platform/HotKey/GlobalHotKey.h"
#include "Platform/HotKey/GlobalHotKeyX11.h"
#include "Support/VirtualDisplay.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

// Xlib's macros (None, Bool, ...) collide with test framework names, so it comes last.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

// Presses keys on the display the way a person would, through the XTEST extension.
int pressKeys(const std::string& display, const std::string& keys)
{
    // The variable applies to this one command. `keys` is not quoted, so the shell splits it at
    // spaces and the combinations are pressed one after another. A result of 0 means success.
    const std::string command = "DISPLAY=" + display + " xdotool key --clearmodifiers " + keys;
    return std::system(command.c_str());
}

// The display is declared first and so destroyed last, after the application connected to it.
class GlobalHotKeyX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_display.isRunning()) << m_display.whyNot();
        // Static because Qt goes on using the argument array after SetUp returns.
        static char arg0[] = "GlobalHotKeyTests";
        static char* argv[] = {arg0, nullptr};
        // Both variables must be set before the application is created, since that is when Qt
        // picks its platform and connects. This is why the application is a pointer filled in
        // here.
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", QByteArray::fromStdString(m_display.name()));
        m_application = std::make_unique<QGuiApplication>(m_argc, argv);
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }

    VirtualDisplay m_display;
    int m_argc = 1;
    std::unique_ptr<QGuiApplication> m_application;
};

TEST_F(GlobalHotKeyX11Test, SuperShiftCFiresOncePerPressAlsoWithLocksAndExtraModifiers)
{
    std::unique_ptr<GlobalHotKey> hotKey = createGlobalHotKey();
    QString whyNot;
    ASSERT_TRUE(hotKey->registerHotKey(&whyNot)) << whyNot.toStdString();
    QSignalSpy activations(hotKey.get(), &GlobalHotKey::activated);

    ASSERT_EQ(pressKeys(m_display.name(), "super+shift+c"), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 1; }, 5000));

    // Num Lock is switched on for the press and off again afterwards. X grabs match the exact
    // modifier state, so a lock that is on makes a different combination.
    ASSERT_EQ(pressKeys(m_display.name(), "Num_Lock super+shift+c Num_Lock"), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 2; }, 5000));

    ASSERT_EQ(pressKeys(m_display.name(), "super+alt+shift+c"), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 3; }, 5000));

    // Neither Super+C nor Shift+C is the hot key; a last real press shows nothing was merely delayed.
    ASSERT_EQ(pressKeys(m_display.name(), "super+c shift+c super+shift+c"), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 4; }, 5000));
    // Gives a surplus activation time to arrive; the count would then go past 4.
    QTest::qWait(100);
    EXPECT_EQ(activations.count(), 4);
}

TEST_F(GlobalHotKeyX11Test, AKeyHeldByAnotherProgramIsReportedNotStolen)
{
    Display* other = XOpenDisplay(m_display.name().c_str());
    ASSERT_NE(other, nullptr);
    const KeyCode c = XKeysymToKeycode(other, XK_c);
    // X lets only one client grab a given key with given modifiers, so a later attempt from
    // another connection is refused.
    XGrabKey(other, c, Mod4Mask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    // Xlib buffers requests. Without this the grab might reach the server only after the hot key
    // had been registered.
    XSync(other, False);

    std::unique_ptr<GlobalHotKey> hotKey = createGlobalHotKey();
    QString whyNot;
    EXPECT_FALSE(hotKey->registerHotKey(&whyNot));
    EXPECT_EQ(whyNot, QStringLiteral("another program already uses Super+Shift+C"));
    // Closing the connection also releases the grab.
    XCloseDisplay(other);
}

} // namespace
