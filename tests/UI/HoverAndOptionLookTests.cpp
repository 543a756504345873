/*
 * Checks the hover spring, the borders and shadows of selectable options, and how a segmented
 * picker and a badge present themselves to the mouse, the keyboard and assistive technology. The
 * look tests ask for the colours and sizes of a given state without painting anything. The picker
 * tests drive a real widget and compare its current index, its activated signal and its accessible
 * interface, which must agree. The fixture makes the shared QApplication before each test body,
 * since no widget can be built without one.
 */
#include "UI/Colors.h"
#include "UI/FocusRing.h"
#include "UI/HoverScale.h"
#include "UI/LiquidGlassBadgeWidget.h"
#include "UI/SegmentedControl.h"
#include "UI/SelectableOptionLook.h"
#include "UI/SpringAnimation.h"

#include "Support/QtTestApplication.h"
#include "Support/TemporaryDirectory.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace {

// An option that is `selected` and `hovered` or not, its hover spring at rest.
SelectableOptionLook::State settled(bool selected, bool hovered)
{
    return {selected, hovered, std::nullopt};
}

} // namespace

class HoverAndOptionLookTest : public testing::Test {
protected:
    void SetUp() override { qtTestApplication(); }
};

TEST_F(HoverAndOptionLookTest, ASpringStartsAtZeroOvershootsALittleAndSettlesOnItsTarget)
{
    EXPECT_EQ(SpringAnimation::progress(0, 0.25, 0.7), 0.0);
    // Samples the curve from 0.005 to 0.5 in steps of 0.005, fine enough to catch a short
    // overshoot. The peak must pass the target of 1, but by less than a tenth.
    double peak = 0;
    for (int step = 1; step <= 100; ++step)
        peak = std::max(peak, SpringAnimation::progress(step * 0.005, 0.25, 0.7));
    EXPECT_GT(peak, 1.0);
    EXPECT_LT(peak, 1.1);
    // An animation that stops at the settling time leaves a gap of at most 0.002 to its target.
    EXPECT_NEAR(SpringAnimation::progress(SpringAnimation::settlingTime(0.25, 0.7), 0.25, 0.7), 1.0, 0.002);
}

TEST_F(HoverAndOptionLookTest, HoverLiftsToOnePointZeroThreeAndReturnsToOneWhenThePointerLeaves)
{
    QWidget widget;
    HoverScale hover(&widget);
    EXPECT_EQ(hover.scale(), 1.0);
    hover.setHovered(true);
    EXPECT_DOUBLE_EQ(hover.targetScale(), 1.03);
    // qWaitFor runs the event loop, which lets the animation advance. The comparison is exact, so
    // the animation has to end on the target itself and not merely near it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hover.scale() == 1.03; }, 5000));
    // Three changes with no events handled between them: the last one alone decides where the
    // scale comes to rest, and the earlier ones must not leave it stuck on the way.
    hover.setHovered(false);
    hover.setHovered(true);
    hover.setHovered(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hover.scale() == 1.0; }, 5000));
    EXPECT_FALSE(hover.isHovered());
}

TEST_F(HoverAndOptionLookTest, SelectedOptionsHaveAWhiteBorderAtFortyPercentEvenWhileHovered)
{
    const SelectableOptionLook card = SelectableOptionLook::formatCard();
    const QPalette palette;
    // Hovering must not change the border of a selected option: both passes expect 0.4, not the
    // 0.3 that a hovered unselected option gets.
    for (bool hovered : {false, true}) {
        const SelectableOptionLook::State state = settled(true, hovered);
        // The tolerance is slightly more than one step of an 8-bit channel (1/255 is about
        // 0.0039), so an opacity rounded to such a step still passes.
        EXPECT_NEAR(card.borderColor(state).alphaF(), 0.4, 0.005);
        EXPECT_DOUBLE_EQ(card.borderWidth(state), 1.5);
        EXPECT_EQ(card.shadowColor(palette, state).blue(), 255) << "the selected card keeps its blue shadow";
    }
    EXPECT_DOUBLE_EQ(card.shadowRadius(settled(true, true)), 6);
    EXPECT_DOUBLE_EQ(card.shadowOffset(settled(true, true)), 3);
}

TEST_F(HoverAndOptionLookTest, HoveringAnUnselectedOptionBrightensItsBorderAndDeepensItsShadow)
{
    // What differs between the two looks: the opacity of the border at rest, and whether the look
    // casts a shadow at all.
    struct Case {
        SelectableOptionLook look;
        double restingBorder;
        bool shadow;
    };
    const QPalette palette;
    for (const Case& c :
         {Case{SelectableOptionLook::formatCard(), 0.12, true}, Case{SelectableOptionLook::pill(), 0.15, false}}) {
        EXPECT_NEAR(c.look.borderColor(settled(false, false)).alphaF(), c.restingBorder, 0.005);
        // Both looks reach the same opacity under the pointer, the card from 0.12 and the pill
        // from 0.15.
        EXPECT_NEAR(c.look.borderColor(settled(false, true)).alphaF(), 0.3, 0.005);
        EXPECT_DOUBLE_EQ(c.look.borderWidth(settled(false, true)), 1.0);
        if (c.shadow) {
            EXPECT_NEAR(c.look.shadowColor(palette, settled(false, false)).alphaF(), 0.03, 0.005);
            EXPECT_NEAR(c.look.shadowColor(palette, settled(false, true)).alphaF(), 0.08, 0.005);
        } else {
            // A look without a shadow still answers with a colour, a fully transparent one, even
            // while hovered.
            EXPECT_EQ(c.look.shadowColor(palette, settled(false, true)).alpha(), 0);
        }
    }
}

TEST_F(HoverAndOptionLookTest, ClickingASegmentChoosesItAndReportsIt)
{
    SegmentedControl control({"Convert Format", "Compress / Shrink"});
    control.resize(300, 24);
    QSignalSpy activated(&control, &SegmentedControl::activated);
    // The point comes from the control's own layout, so the test holds whatever widths the
    // segments get. The control is resized first because that layout depends on its size.
    QTest::mouseClick(&control, Qt::LeftButton, {}, control.segmentRect(1).center());
    ASSERT_EQ(activated.count(), 1);
    EXPECT_EQ(activated.at(0).at(0).toInt(), 1);
    EXPECT_EQ(control.currentIndex(), 1);
    // This moves the choice from 1 back to 0 in code. If it emitted the signal too, a listener
    // that updates a model would take the model's own change for a new choice.
    control.setCurrentIndex(0);
    EXPECT_EQ(activated.count(), 1) << "following the model is not a choice of the user";
}

// Assistive technology reads a picker as a group of choices: its value is the chosen label, and each choice is a
// radio button with its label, checked when chosen, that can be pressed.
TEST_F(HoverAndOptionLookTest, APickerTellsAssistiveTechnologyItsValueAndItsChoices)
{
    SegmentedControl control({"Convert Format", "Compress / Shrink"});
    control.setAccessibleName("Operation Mode");
    control.resize(300, 24);
    control.show();
    QSignalSpy activated(&control, &SegmentedControl::activated);
    // Qt's accessibility cache owns the interface, so the test does not delete it.
    QAccessibleInterface* picker = QAccessible::queryAccessibleInterface(&control);
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->text(QAccessible::Name), "Operation Mode");
    ASSERT_EQ(picker->childCount(), 2);
    // The order matters: the first pass checks the initial choice, 0, and ends by pressing segment
    // 1, which is what makes 1 the chosen segment in the second pass.
    for (int chosen : {0, 1}) {
        SCOPED_TRACE(chosen);
        EXPECT_EQ(picker->text(QAccessible::Value), control.labels()[chosen]);
        for (int index = 0; index < 2; ++index) {
            QAccessibleInterface* choice = picker->child(index);
            ASSERT_NE(choice, nullptr);
            EXPECT_EQ(choice->text(QAccessible::Name), control.labels()[index]);
            EXPECT_EQ(choice->role(), QAccessible::RadioButton);
            EXPECT_TRUE(choice->state().checkable);
            EXPECT_EQ(bool(choice->state().checked), index == chosen);
            // Parent and index must agree with child(), so that a client can walk the tree in both
            // directions.
            EXPECT_EQ(choice->parent(), picker);
            EXPECT_EQ(picker->indexOfChild(choice), index);
            // Accessible rectangles are in screen coordinates, while segmentRect is in the
            // control's own, hence the mapping of the corner.
            EXPECT_EQ(choice->rect(), QRect(control.mapToGlobal(control.segmentRect(index).topLeft()),
                                            control.segmentRect(index).size()));
        }
        EXPECT_EQ(picker->text(QAccessible::Description), control.labels()[chosen]);
        if (chosen == 0) {
            QAccessibleActionInterface* press = picker->child(1)->actionInterface();
            ASSERT_NE(press, nullptr);
            // Pressing through the accessible action must have the effect of a click: one signal
            // carrying the index.
            press->doAction(QAccessibleActionInterface::pressAction());
            ASSERT_EQ(activated.count(), 1);
            EXPECT_EQ(activated.at(0).at(0).toInt(), 1);
        }
    }
}

// A picker's segments take the keyboard focus as radio buttons do: assistive technology can put it on a segment
// without choosing it, and Space then chooses that segment.
TEST_F(HoverAndOptionLookTest, APickersSegmentTakesTheFocusWithoutBeingChosen)
{
    // A window whose focus is elsewhere at first.
    QWidget window;
    QWidget elsewhere(&window);
    elsewhere.setFocusPolicy(Qt::StrongFocus);
    SegmentedControl control({"Target Size (KB)", "Quality %"}, &window);
    control.setGeometry(0, 30, 300, 24);
    window.resize(300, 60);
    window.show();
    window.activateWindow();
    // A widget has the keyboard focus only while its window is active, so the focus checks below
    // would be unreliable without this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    elsewhere.setFocus();
    QSignalSpy activated(&control, &SegmentedControl::activated);
    QAccessibleInterface* picker = QAccessible::queryAccessibleInterface(&control);
    QAccessibleInterface* second = picker->child(1);
    EXPECT_TRUE(second->state().focusable);
    EXPECT_FALSE(second->state().focused);
    // Puts the focus on segment 1 while segment 0 stays chosen. The checks that follow keep the
    // two apart: the focus has moved, the index has not, and nothing was reported.
    second->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
    EXPECT_TRUE(control.hasFocus());
    EXPECT_TRUE(second->state().focused);
    EXPECT_FALSE(picker->child(0)->state().focused);
    EXPECT_EQ(picker->focusChild(), second);
    EXPECT_EQ(control.currentIndex(), 0);
    EXPECT_EQ(activated.count(), 0);
    // The ring shows round the focused segment alone.
    EXPECT_TRUE(FocusRing::isShown(&control));
    // Leaves a picture of the ring for a person to look at; no check depends on it.
    control.grab().save(QString::fromStdString((testArtifactsDirectory() / "picker-focus-unchosen.png").string()));
    // Space acts on the focused segment, 1, and not on the chosen one, 0, and it reports the
    // choice as a click does.
    QTest::keyClick(&control, Qt::Key_Space);
    EXPECT_EQ(control.currentIndex(), 1);
    ASSERT_EQ(activated.count(), 1);
    EXPECT_EQ(activated.at(0).at(0).toInt(), 1);
}

// A badge is read out as its caption: "Queued", a saving, a failure's reason.
TEST_F(HoverAndOptionLookTest, ABadgeIsNamedByItsCaption)
{
    LiquidGlassBadgeWidget badge("Queued", "clock.fill", Colors::secondary);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&badge)->text(QAccessible::Name), "Queued");
    // The name is read again after the change, so it has to follow the present caption and not the
    // one given at construction.
    badge.setBadge("Failed to read image at scan.png", "exclamationmark.triangle.fill", Colors::systemOrange);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&badge)->text(QAccessible::Name),
              "Failed to read image at scan.png");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&badge)->role(), QAccessible::StaticText);
}

// Focus that enters a picker ends on one of its segments, which assistive technology reads as the focused choice:
// entered by Tab or Shift+Tab it is the chosen segment, whichever segment held the focus before, as in a group of
// radio buttons; given to a segment by assistive technology from another control it is that segment.
TEST_F(HoverAndOptionLookTest, FocusEnteringAPickerEndsOnTheChosenSegmentOrTheOneGivenIt)
{
    enum class Entry { tabFromBefore, backtabFromAfter, setFocusOnSegment };
    // Segment 1 is the chosen one in each case. `expected` is the segment that holds the focus at
    // the end: the chosen one when a key brought it in, 0 when segment 0 was asked for directly.
    const struct {
        const char* what;
        Entry entry;
        int expected;
    } cases[] = {
        {"Tab", Entry::tabFromBefore, 1},
        {"Shift+Tab after an unchosen segment held the focus", Entry::backtabFromAfter, 1},
        {"SetFocus on an unchosen segment", Entry::setFocusOnSegment, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        // The three children belong to the window and go with it after each pass, so no focus
        // carries over to the next case. The order they are made in is also their Tab order:
        // before, control, after.
        auto* before = new QLineEdit(&window);
        auto* control = new SegmentedControl({"Target Size (KB)", "Quality %"}, &window);
        auto* after = new QLineEdit(&window);
        before->setGeometry(0, 0, 300, 24);
        control->setGeometry(0, 30, 300, 24);
        after->setGeometry(0, 60, 300, 24);
        control->setCurrentIndex(1);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        QAccessibleInterface* picker = QAccessible::queryAccessibleInterface(control);
        QAccessibleActionInterface* firstSegment = picker->child(0)->actionInterface();
        switch (c.entry) {
        case Entry::tabFromBefore:
            before->setFocus();
            QTest::keyClick(before, Qt::Key_Tab);
            break;
        case Entry::backtabFromAfter:
            // Segment 0 gets the focus first without being chosen. Coming back must still end on
            // 1, which shows that the picker does not return to the segment that last had the
            // focus.
            firstSegment->doAction(QAccessibleActionInterface::setFocusAction());
            ASSERT_EQ(control->focusedSegment(), 0);
            // One Tab from segment 0 goes straight to the field after the picker, so its segments
            // are a single stop in the Tab order.
            QTest::keyClick(control, Qt::Key_Tab);
            ASSERT_TRUE(after->hasFocus());
            QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
            break;
        case Entry::setFocusOnSegment:
            // The focus starts in another control, so the request has to bring it into the picker
            // as well as to the segment.
            after->setFocus();
            firstSegment->doAction(QAccessibleActionInterface::setFocusAction());
            break;
        }
        ASSERT_TRUE(control->hasFocus());
        EXPECT_EQ(control->focusedSegment(), c.expected);
        ASSERT_NE(picker->focusChild(), nullptr);
        EXPECT_EQ(picker->focusChild()->text(QAccessible::Name), control->labels()[c.expected]);
        EXPECT_TRUE(picker->child(c.expected)->state().focused);
        // With two segments, 1 - expected is the other one.
        EXPECT_FALSE(picker->child(1 - c.expected)->state().focused);
        EXPECT_EQ(control->currentIndex(), 1) << "focus alone chooses nothing";
    }
}
