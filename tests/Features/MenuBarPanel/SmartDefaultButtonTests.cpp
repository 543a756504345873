/*
 * Checks the button's click, hover animation and size hints by sending it enter, leave and mouse
 * events directly, without showing it. The hover test separates the target values, which must
 * change at once with the event, from the current values, which reach them over several frames and
 * are waited for.
 */
#include "Features/MenuBarPanel/SmartDefaultButton.h"

#include "Support/QtTestApplication.h"

#include <QTest>

#include <gtest/gtest.h>

class SmartDefaultButtonTest : public testing::Test {
protected:
    void SetUp() override { qtTestApplication(); }

    static void enter(QWidget& widget)
    {
        QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&widget, &event);
    }
    static void leave(QWidget& widget)
    {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(&widget, &event);
    }
};

TEST_F(SmartDefaultButtonTest, AClickCallsTheActionOnceAndLeavesTheHoverStateAlone)
{
    int calls = 0;
    SmartDefaultButton button("Convert to PNG", [&] { ++calls; });
    button.resize(300, button.sizeHint().height());
    // The click comes while the button is hovered, so the last check shows that clicking does not
    // end the hover.
    enter(button);
    QTest::mouseClick(&button, Qt::LeftButton, {}, button.rect().center());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(button.isHovered());
}

TEST_F(SmartDefaultButtonTest, HoveringLiftsTheButtonAndTurnsTheSymbolAndLeavingRestoresTheRestingLook)
{
    SmartDefaultButton button("Convert to PNG", {});
    EXPECT_FALSE(button.isHovered());
    EXPECT_EQ(button.targetButtonScale(), 1.0);
    EXPECT_EQ(button.shadowOpacity(), 0.25);
    EXPECT_EQ(button.shadowRadius(), 4);
    EXPECT_EQ(button.shadowOffset(), 2);

    enter(button);
    EXPECT_EQ(button.targetButtonScale(), 1.015);
    EXPECT_EQ(button.targetSymbolScale(), 1.2);
    EXPECT_EQ(button.targetSymbolRotation(), 15);
    // The shadow springs with the scale: any frame on the way has both the same share of the way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return button.buttonScale() != 1.0 && button.buttonScale() != 1.015; }, 5000));
    // Turns the current scale into the share of the way done. At a scale of 1.006 that is 0.4, so
    // the opacity should be 0.33, the radius 5.6 and the offset 2.8.
    const double progress = (button.buttonScale() - 1.0) / 0.015;
    EXPECT_NEAR(button.shadowOpacity(), 0.25 + 0.2 * progress, 1e-9);
    EXPECT_NEAR(button.shadowRadius(), 4 + 4 * progress, 1e-9);
    EXPECT_NEAR(button.shadowOffset(), 2 + 2 * progress, 1e-9);
    ASSERT_TRUE(QTest::qWaitFor([&] { return button.buttonScale() == 1.015; }, 5000));
    // Exact comparison is meant here: the animation has to end on the very target values, not just
    // near them.
    EXPECT_EQ(button.shadowOpacity(), 0.45);
    EXPECT_EQ(button.shadowRadius(), 8);
    EXPECT_EQ(button.shadowOffset(), 4);

    // In and out quickly: once the pointer is outside, the resting look is where everything heads.
    leave(button);
    enter(button);
    leave(button);
    // No events are processed between the quick moves and these checks, so they see the targets
    // set by the last leave.
    EXPECT_FALSE(button.isHovered());
    EXPECT_EQ(button.targetButtonScale(), 1.0);
    EXPECT_EQ(button.targetSymbolScale(), 1.0);
    EXPECT_EQ(button.targetSymbolRotation(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return button.buttonScale() == 1.0; }, 5000));
    EXPECT_EQ(button.shadowOpacity(), 0.25);
    EXPECT_EQ(button.shadowRadius(), 4);
    EXPECT_EQ(button.shadowOffset(), 2);
}

TEST_F(SmartDefaultButtonTest, ALongTitleKeepsTheButtonOneLineHighAndNarrowable)
{
    SmartDefaultButton shortTitle("Convert to PNG", {});
    SmartDefaultButton longTitle("Compress 12345 files under 2000 KB and then some more words that do not fit", {});
    EXPECT_EQ(longTitle.sizeHint().height(), shortTitle.sizeHint().height());
    // An equal minimum means the title's length does not stop a layout from shrinking the button.
    EXPECT_EQ(longTitle.minimumSizeHint(), shortTitle.minimumSizeHint());
    EXPECT_EQ(longTitle.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
}
