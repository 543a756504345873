/*
 * Holds the sizes, opacities and spring settings that the panel's parts share, as compile-time
 * constants. Distances and row sizes that go to layouts are whole numbers, since Qt layouts take
 * integer margins and spacing; what is painted is mostly double. Several values depend on each
 * other: a larger shadow radius, offset or hover scale needs more of the room kept around the
 * shape.
 */
#pragma once

// The numbers of the panel's own look, in points, beside the shared ones of UI/Style.h.
namespace PanelStyle {

// The panel: a column of rows on the panel card.
inline constexpr int panelWidth = 335;
inline constexpr int rowSpacing = 14;
// Counted on both sides, it leaves 335 - 2 * 16 = 303 points for a row.
inline constexpr int sidePadding = 16;
inline constexpr int titleTopPadding = 14;
inline constexpr int footerBottomPadding = 12;
inline constexpr int titleGap = 8;
inline constexpr int circleButtonGap = 6;
inline constexpr int operationGap = 6;
inline constexpr int linkTopPadding = 2;
inline constexpr int footerGap = 6;
inline constexpr int statusDotSide = 6;
inline constexpr double dividerOpacity = 0.3;

// The round buttons of the title row.
inline constexpr double circleSymbolPadding = 6;
inline constexpr double circleFillOpacity = 0.06;
inline constexpr double pinnedFillOpacity = 0.18;
inline constexpr int circlePressedDarkening = 115; // percent

// The "Customize settings..." link.
inline constexpr double linkSymbolGap = 4;
inline constexpr double linkPressedOpacity = 0.6;

// The drop zone.
inline constexpr double zoneCornerRadius = 14;
inline constexpr double zonePadding = 18;
inline constexpr int zoneMinimumHeight = 145;
inline constexpr double zoneIdleSpacing = 12;
inline constexpr double zoneFileSpacing = 8;
inline constexpr double zoneTextSpacing = 4;
inline constexpr double zoneSeveralTextSpacing = 3;
inline constexpr double zoneBadgeGap = 6;
inline constexpr double zoneNamePadding = 10;
inline constexpr double zoneIdleSymbolSize = 36;
inline constexpr double zonePlaceholderSymbolSize = 40;
inline constexpr double zoneSeveralSymbolSize = 42;
inline constexpr double zoneSymbolShadowOpacity = 0.3;
inline constexpr double zoneSymbolShadowRadius = 6;
inline constexpr double zoneSymbolShadowOffset = 3;
inline constexpr double zoneThumbnailSide = 68;
inline constexpr double zoneThumbnailCornerRadius = 10;
inline constexpr double zoneThumbnailRimOpacity = 0.3;
inline constexpr double zoneThumbnailShadowOpacity = 0.2;
inline constexpr double zoneThumbnailShadowRadius = 6;
inline constexpr double zoneThumbnailShadowOffset = 3;
// Well above the 68-point side of the thumbnail, which leaves detail to spare on dense screens.
inline constexpr double zoneThumbnailPoints = 128; // the size thumbnails are asked for
inline constexpr double zoneSymbolSpringResponse = 0.3;
inline constexpr double zoneSymbolSpringDamping = 0.7;
inline constexpr double zoneTargetedOverlayOpacity = 0.12;
inline constexpr double zoneHoveredOverlayOpacity = 0.03;
inline constexpr double zoneHoveredBorderOpacity = 0.35;
inline constexpr double zoneRestingBorderOpacity = 0.18;
inline constexpr double zoneTargetedBorderWidth = 2;
inline constexpr double zoneBorderWidth = 1;
// QPen counts dash lengths in pen widths, not points: a 6-point dash is 6 for a 1-point border but
// 3 for the 2-point one.
inline constexpr double zoneDashLength = 6;
inline constexpr double zoneDashGap = 4;
// The shadow's opacity has a value for each of three states, but its radius and offset below have
// only a hovered and a resting one.
inline constexpr double zoneTargetedShadowOpacity = 0.2;
inline constexpr double zoneHoveredShadowOpacity = 0.08;
inline constexpr double zoneRestingShadowOpacity = 0.03;
inline constexpr double zoneHoveredShadowRadius = 6;
inline constexpr double zoneRestingShadowRadius = 3;
inline constexpr double zoneHoveredShadowOffset = 3;
inline constexpr double zoneRestingShadowOffset = 1;
inline constexpr double zoneTargetedSymbolScale = 1.15;
// Room kept around the drawn zone for its shadow.
inline constexpr int zoneShadowRoomSides = 6;
// Less room above than below because the shadow is shifted down: with radius 6 and offset 3 it
// reaches about 3 points above the zone and 9 below.
inline constexpr int zoneShadowRoomTop = 4;
inline constexpr int zoneShadowRoomBottom = 10;
inline constexpr double zoneHoveredSymbolScale = 1.06;

// The action button.
inline constexpr double buttonVerticalPadding = 11;
inline constexpr double buttonHorizontalPadding = 14;
inline constexpr double buttonSymbolGap = 8;
inline constexpr double buttonCornerRadius = 11;
inline constexpr double buttonMiddleOpacity = 0.85;
// The fill is not opaque from the middle on, so the colour behind the button takes part in the
// contrast of the white title; lower opacities make the search for readable colours depend more on
// that backdrop.
inline constexpr double buttonEndOpacity = 0.9;
inline constexpr double buttonRimStartOpacity = 0.5;
inline constexpr double buttonRimEndOpacity = 0.15;
// Kept small because the lift is painted inside the widget's fixed bounds: a button 280 points
// wide grows by 4.2, or 2.1 on each side.
inline constexpr double buttonHoveredScale = 1.015;
inline constexpr double buttonHoveredSymbolScale = 1.2;
inline constexpr double buttonHoveredSymbolRotation = 15; // degrees, clockwise
inline constexpr double buttonSymbolSpringResponse = 0.3;
inline constexpr double buttonSymbolSpringDamping = 0.6;
inline constexpr double buttonHoveredShadowOpacity = 0.45;
inline constexpr double buttonRestingShadowOpacity = 0.25;
inline constexpr double buttonHoveredShadowRadius = 8;
inline constexpr double buttonRestingShadowRadius = 4;
inline constexpr double buttonHoveredShadowOffset = 4;
inline constexpr double buttonRestingShadowOffset = 2;
// Room kept around the drawn button for its shadow and lift.
inline constexpr int buttonShadowRoomSides = 10;
// The hovered shadow, radius 8 and offset 4, reaches about 4 points above the button and 12 below,
// so the bottom needs the most room. The button's size hint adds these amounts and its painting
// takes them off again.
inline constexpr int buttonShadowRoomTop = 4;
inline constexpr int buttonShadowRoomBottom = 14;

} // namespace PanelStyle
