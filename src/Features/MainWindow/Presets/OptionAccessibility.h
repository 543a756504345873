#pragma once

// What assistive technology reads of the presets page's options. Each option (SelectableOptionButton) is a radio
// button, checked exactly when it is the chosen one; every action it offers (press, toggle) chooses it as a click
// does, since the choice is the owner's and a toggle of its own would show a choice that was never made. A row of
// options (OptionButtonRow) is a group with the chosen option's title as its value and its description. The quality
// slider (PercentSlider) is read and set in the percentage that the page shows. The views install this themselves.
void installOptionAccessibility();
