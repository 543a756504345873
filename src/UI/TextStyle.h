#pragma once

#include <QFont>

// The named text styles of the look.
enum class TextStyle { title, title2, title3, headline, body, subheadline, caption, caption2 };

// The application font at the style's size (in points, drawn as device-independent pixels) and `weight`.
QFont textStyleFont(TextStyle style, QFont::Weight weight = QFont::Normal);
// The application font at an explicit size, for symbols and numbers sized by hand.
QFont systemFont(double size, QFont::Weight weight = QFont::Normal);
