#include "UI/StyledLabel.h"

#include "UI/Colors.h"

#include <QPainter>
#include <QStyle>

StyledLabel::StyledLabel(const QString& text, TextStyle style, QFont::Weight weight, Foreground foreground,
                         QWidget* parent)
    : QLabel(text, parent)
    , m_foreground(foreground)
{
    // Labels show text, file names among it, never markup: "R&D <b>draft.jpg" is shown as it is.
    setTextFormat(Qt::PlainText);
    setFont(textStyleFont(style, weight));
}

void StyledLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawFrame(&painter);
    // The palette as it is now, in the colour group of now (active, in the background or disabled).
    QPalette colours = palette();
    colours.setColor(colours.currentColorGroup(), QPalette::WindowText, Colors::foreground(colours, m_foreground));
    const int spare = margin();
    const QRect area = contentsRect().marginsRemoved(QMargins(spare, spare, spare, spare));
    int flags = QStyle::visualAlignment(layoutDirection(), alignment());
    if (wordWrap())
        flags |= Qt::TextWordWrap;
    style()->drawItemText(&painter, area, flags, colours, isEnabled(), text(), QPalette::WindowText);
}
