/*
 * Checks the tray panel's decisions as pure functions: values go in, an action, a yes or no, or a
 * position comes out, with no window or event loop. The tables vary the inputs around one normal
 * case, so a failing row points at the rule that broke.
 */
#include "App/PanelRules.h"

#include <gtest/gtest.h>

TEST(PanelRules, ToggleShowsAHiddenPanelAndHidesOnlyAnUnpinnedOne)
{
    EXPECT_EQ(toggleAction(false, false), PanelAction::show);
    // Pinning has no say while the panel is hidden; it only turns a hide into no action.
    EXPECT_EQ(toggleAction(false, true), PanelAction::show);
    EXPECT_EQ(toggleAction(true, false), PanelAction::hide);
    EXPECT_EQ(toggleAction(true, true), PanelAction::none);
}

TEST(PanelRules, OnlyAClickElsewhereHidesAVisibleUnpinnedPanel)
{
    struct Case {
        bool visible;
        bool pinned;
        ClickTarget target;
        bool hides;
    };
    // Each later row changes one input of the first. If a tray icon click also hid the panel, a
    // toggle following it would find it hidden and show it again.
    const Case cases[] = {
        {true, false, ClickTarget::elsewhere, true},
        {true, false, ClickTarget::panel, false},
        {true, false, ClickTarget::trayIcon, false},
        {true, true, ClickTarget::elsewhere, false},
        {false, false, ClickTarget::elsewhere, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outsideClickHidesPanel(c.visible, c.pinned, c.target), c.hides)
            << c.visible << c.pinned << static_cast<int>(c.target);
}

TEST(PanelRules, HotKeyNeedsSuperAndShiftWithCAndToleratesOtherModifiers)
{
    EXPECT_TRUE(isPanelHotKey(Qt::MetaModifier | Qt::ShiftModifier, Qt::Key_C));
    EXPECT_TRUE(isPanelHotKey(Qt::MetaModifier | Qt::ShiftModifier | Qt::AltModifier, Qt::Key_C));
    EXPECT_TRUE(isPanelHotKey(Qt::MetaModifier | Qt::ShiftModifier | Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_C));
    EXPECT_FALSE(isPanelHotKey(Qt::MetaModifier, Qt::Key_C));
    // Control does not stand in for Meta.
    EXPECT_FALSE(isPanelHotKey(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_C));
    EXPECT_FALSE(isPanelHotKey(Qt::MetaModifier | Qt::ShiftModifier, Qt::Key_V));
}

TEST(PanelRules, PanelOpensCentredUnderTheIconAndStaysOnScreen)
{
    const QRect screen(0, 28, 1920, 1052); // a top bar of 28 px
    const QSize panel(320, 360);
    struct Case {
        const char* what;
        QRect icon;
        QPoint origin;
    };
    // The first row gives x = 1000 + 12 - 160 = 852 and y = 2 + 24 + 4 = 30. The right limit is
    // 1920 - 320 - 10 = 1590; flipped, y is 1052 - 4 - 360 = 688.
    const Case cases[] = {
        {"centred below an icon in a top bar", QRect(1000, 2, 24, 24), QPoint(852, 30)},
        {"left edge kept 10 px from the screen edge", QRect(4, 2, 24, 24), QPoint(10, 30)},
        {"right edge kept 10 px from the screen edge", QRect(1890, 2, 24, 24), QPoint(1590, 30)},
        {"flipped above an icon in a bottom bar", QRect(1000, 1052, 24, 24), QPoint(852, 688)},
        {"unknown icon position counts as the screen's corner", QRect(), QPoint(10, 32)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(panelOrigin(c.icon, panel, screen), c.origin) << c.what;
}

TEST(PanelRules, PanelTallerThanTheScreenStartsAtItsTop)
{
    // Even above the icon, 1000 - 4 - 900 = 96 would run past 600, so the top edge wins.
    EXPECT_EQ(panelOrigin(QRect(100, 1000, 24, 24), QSize(320, 900), QRect(0, 0, 800, 600)), QPoint(10, 0));
}
