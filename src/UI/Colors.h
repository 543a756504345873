#pragma once

#include <QColor>
#include <QPalette>

// The named colours of the look, in their light and dark variants, and the foreground styles derived from the
// palette's text colour.
// The foreground styles of text: the text colour, or a lighter share of it.
enum class Foreground { primary, secondary, tertiary };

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
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
QColor foreground(const QPalette& palette, Foreground style);

// `color` with its alpha multiplied by `opacity`.
QColor withOpacity(QColor color, double opacity);
// White or black at `opacity`.
QColor white(double opacity);
QColor black(double opacity);

} // namespace Colors
