#pragma once

#include <QColor>
#include <QPalette>

// The named colours of the look, in their light and dark variants, and the foreground styles derived from the
// palette's text colour.
// The foreground styles of text: the text colour, a lighter share of it, or the accent colour.
enum class Foreground { primary, secondary, tertiary, accent };

namespace Colors {

bool isDark(const QPalette& palette);

QColor systemBlue(const QPalette& palette);
QColor systemIndigo(const QPalette& palette);
QColor systemCyan(const QPalette& palette);
QColor systemGreen(const QPalette& palette);
QColor systemOrange(const QPalette& palette);
// The user's accent colour: the palette's highlight.
QColor accent(const QPalette& palette);

QColor primary(const QPalette& palette);
// Lighter shares of the text colour, yet never fainter than body text may be on the window's colour.
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
QColor foreground(const QPalette& palette, Foreground style);

// `color` with its alpha multiplied by `opacity`.
QColor withOpacity(QColor color, double opacity);
// White or black at `opacity`.
QColor white(double opacity);
QColor black(double opacity);

// `from` moved `share` (0 to 1) of the way to `to`, keeping `from`'s alpha.
QColor mixed(const QColor& from, const QColor& to, float share);
// `top` drawn over the opaque `bottom`, as the eye sees it.
QColor over(const QColor& top, const QColor& bottom);
// The contrast of two opaque colours as the accessibility guidelines measure it: 1 for equal colours, 21 for black
// on white.
double contrastRatio(const QColor& first, const QColor& second);
// `color` made to stand out at least `minimum` : 1 from the opaque `background` it is drawn on: a translucent colour
// first grows more opaque, then it moves towards black or white, whichever lies farther from the background. A
// colour that stands out enough is returned as it is.
QColor withContrast(QColor color, const QColor& background, double minimum);
// Where text and badges on `palette` read worst, and so what their colours are worked out against: the window for
// dark text; for light text, the top of a card, which the card's white sheen lights.
QColor faintestBackdrop(const QPalette& palette);
// `color` as text or a symbol drawn on `palette`'s window or cards, made readable there as body text.
QColor readableText(const QColor& color, const QPalette& palette);

} // namespace Colors
