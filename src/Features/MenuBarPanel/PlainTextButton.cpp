/*
 * Sizes a button to its text and paints only that text, with an underline for keyboard focus.
 * Measuring and painting both use the widget's own font, set once in the constructor, so the two
 * agree.
 */
#include "Features/MenuBarPanel/PlainTextButton.h"

#include "UI/Colors.h"
#include "UI/FocusRing.h"

#include <QPainter>

#include <cmath>

PlainTextButton::PlainTextButton(const QString& text, TextStyle style, QFont::Weight weight, Foreground foreground,
                                 QWidget* parent)
    : QAbstractButton(parent)
    , m_foreground(foreground)
{
    setText(text);
    setFont(textStyleFont(style, weight));
    setCursor(Qt::PointingHandCursor);
    // Fixed both ways, so a layout keeps the button at its size hint and the clickable area stays
    // close to the text.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    FocusRing::track(this);
}

// Rounded up, because a text 40.2 wide in a widget of 40 would lose its edge.
QSize PlainTextButton::sizeHint() const
{
    const QFontMetricsF metrics(font());
    return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))),
                 static_cast<int>(std::ceil(metrics.height())));
}

void PlainTextButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QColor colour = Colors::foreground(palette(), m_foreground);
    // Pressed text goes darker, the plain style's only feedback.
    painter.setPen(isDown() ? Colors::primary(palette()) : colour);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
    // The underline spans the centred text even when the widget is wider.
    const double textWidth = QFontMetricsF(font()).horizontalAdvance(text());
    FocusRing::paintUnderline(&painter, this, QRectF((width() - textWidth) / 2, 0, textWidth, height()));
}
