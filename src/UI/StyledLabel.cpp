#include "UI/StyledLabel.h"

#include "UI/Colors.h"

#include <QEvent>

StyledLabel::StyledLabel(const QString& text, TextStyle style, QFont::Weight weight, Foreground foreground,
                         QWidget* parent)
    : QLabel(text, parent)
    , m_foreground(foreground)
{
    // Labels show text, file names among it, never markup: "R&D <b>draft.jpg" is shown as it is.
    setTextFormat(Qt::PlainText);
    setFont(textStyleFont(style, weight));
    applyForeground();
}

void StyledLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) && !m_applying)
        applyForeground();
}

void StyledLabel::applyForeground()
{
    // The colour derives from the inherited text colour, so it is worked out from the parent's palette.
    const QPalette inherited = parentWidget() ? parentWidget()->palette() : QPalette();
    QPalette own = palette();
    own.setColor(QPalette::WindowText, Colors::foreground(inherited, m_foreground));
    m_applying = true;
    setPalette(own);
    m_applying = false;
}
