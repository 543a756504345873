#pragma once

#include <QAccessibleWidget>

// What assistive technology reads of the views that draw themselves: a picker (SegmentedControl) is a group of
// radio buttons, one per choice, checked when chosen, each of which can take the focus and be pressed; a badge
// (LiquidGlassBadgeWidget) is static text named by its caption. The views install this themselves.
void installAccessibleViews();

class SegmentedControl;

// Tells assistive technology that the picker's choice moved from `previous` to `current`.
void announceChoice(SegmentedControl& control, int previous, int current);

// Tells assistive technology that the picker's keyboard focus is on the segment at `current`, having left the one at
// `previous` (the same one when the focus has just come into the picker).
void announceSegmentFocus(SegmentedControl& control, int previous, int current);

// A group of choices as assistive technology reads it: the chosen choice's text is its value and its description.
// The Linux bridge carries no value of a group, so screen readers hear the choice through the description, and a
// new choice is told as a changed description (a value change would only make the bridge warn).
class ChoiceGroupAccessible : public QAccessibleWidget {
public:
    explicit ChoiceGroupAccessible(QWidget* group) : QAccessibleWidget(group, QAccessible::Grouping) {}

    QString text(QAccessible::Text kind) const override;

protected:
    // The chosen choice's text; empty when none is chosen.
    virtual QString chosenText() const = 0;
};

// Tells assistive technology that the group's chosen choice has changed.
void announceNewChoice(QWidget& group);
