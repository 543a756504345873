#pragma once

// What assistive technology reads of the views that draw themselves: a picker (SegmentedControl) is a group of
// radio buttons, one per choice, checked when chosen, that can be pressed, with the chosen label as the group's
// value; a badge (LiquidGlassBadgeWidget) is static text named by its caption. The views install this themselves.
void installAccessibleViews();

class SegmentedControl;

// Tells assistive technology that the picker's choice moved from `previous` to `current`.
void announceChoice(SegmentedControl& control, int previous, int current);
