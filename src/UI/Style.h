#pragma once

// Every number of the shared look in one place: card and badge geometry, opacities, the hover lift and its spring,
// the text styles. Lengths are in points, which Qt calls device-independent pixels.
namespace Style {

// What a card needs to be drawn: the corner radius, the strength of its rim and the blur of its shadow.
struct CardMetrics {
    double cornerRadius;
    double strokeOpacity;
    double shadowRadius;
};

// The cards of this application.
inline constexpr CardMetrics panelCard{18, 0.25, 12};
inline constexpr CardMetrics formatsPageCard{14, 0.18, 6};
inline constexpr CardMetrics presetsSettingsCard{16, 0.18, 6};
inline constexpr CardMetrics savedPresetRow{12, 0.15, 4};
inline constexpr CardMetrics queueRowResting{14, 0.15, 2};
inline constexpr CardMetrics queueRowHovered{14, 0.3, 6};

// Padding the pages put inside their cards (the card adds none).
inline constexpr double pageCardPadding = 18;
inline constexpr double rowCardPadding = 14;

// The card's rim: a one-point line inside the edge, white fading to a trace of the text colour.
inline constexpr double rimLineWidth = 1.0;
inline constexpr double rimStartOpacityFactor = 1.5;
inline constexpr double rimMiddleOpacityFactor = 0.4;
inline constexpr double rimEndTextOpacity = 0.05;
// The card's shadow: black at this opacity, offset downwards by this share of its blur radius.
inline constexpr double cardShadowOpacity = 0.12;
inline constexpr double cardShadowOffsetFactor = 0.5;

// The translucent "ultra-thin" material: the window colour at this opacity, lit by a faint white sheen at the top.
// Linux compositors do not blur what lies behind a window, so the fill is denser than a blurred material would be.
inline constexpr double materialOpacity = 0.80;
inline constexpr double materialSheenOpacity = 0.10;

// The badge: a tinted capsule around a caption-2 bold caption.
inline constexpr double badgeSpacing = 4;
inline constexpr double badgeHorizontalPadding = 8;
inline constexpr double badgeVerticalPadding = 4;
inline constexpr double badgeFillOpacity = 0.12;
inline constexpr double badgeRimOpacity = 0.25;
inline constexpr double badgeRimWidth = 0.75;

// The hover lift of selectable options and its spring.
inline constexpr double hoverScale = 1.03;
inline constexpr double hoverSpringResponse = 0.25;
inline constexpr double hoverSpringDamping = 0.7;

// Selectable options (format cards and pills) share one look.
inline constexpr double optionSelectedBorderOpacity = 0.4;
inline constexpr double optionHoveredBorderOpacity = 0.3;
inline constexpr double optionCardRestingBorderOpacity = 0.12;
inline constexpr double optionPillRestingBorderOpacity = 0.15;
inline constexpr double optionCardCornerRadius = 12;
inline constexpr double optionPillCornerRadius = 10;
inline constexpr double optionCardSelectedBorderWidth = 1.5;
inline constexpr double optionBorderWidth = 1.0;
inline constexpr double optionGradientEndOpacity = 0.85;
inline constexpr double optionSelectedSubtitleOpacity = 0.85;
inline constexpr double optionSelectedShadowOpacity = 0.3;
inline constexpr double optionHoveredShadowOpacity = 0.08;
inline constexpr double optionRestingShadowOpacity = 0.03;
inline constexpr double optionHoveredShadowRadius = 6;
inline constexpr double optionRestingShadowRadius = 3;
inline constexpr double optionHoveredShadowOffset = 3;
inline constexpr double optionRestingShadowOffset = 1;

// Foreground styles as shares of the text colour.
inline constexpr double secondaryTextOpacity = 0.55;
inline constexpr double tertiaryTextOpacity = 0.3;

// The least contrast of text with its background, as the accessibility guidelines ask of body text; a badge's small
// caption is such text. Colours are worked out against where they read worst, the window or a card's sheen-lit top;
// rows and badges lie a little off those, which the margin covers.
inline constexpr double bodyTextContrast = 4.5;
inline constexpr double contrastMargin = 1.2;
// What a text colour is worked out to reach on the colour it is drawn on.
inline constexpr double readableTextContrast = bodyTextContrast * contrastMargin;

// Sizes of the named text styles, in points.
inline constexpr double titleSize = 22;
inline constexpr double title2Size = 17;
inline constexpr double title3Size = 15;
inline constexpr double headlineSize = 13;
inline constexpr double bodySize = 13;
inline constexpr double subheadlineSize = 11;
inline constexpr double captionSize = 10;
inline constexpr double caption2Size = 10;

// How far a smooth ("continuous") corner reaches along each edge, as a multiple of its nominal radius, and where
// its curve's control points sit; a circular arc would reach 1.0 with controls at 0.4477.
inline constexpr double continuousCornerReach = 1.28;
inline constexpr double continuousCornerControl = 0.3467;
inline constexpr double circularCornerControl = 0.4477;

} // namespace Style
