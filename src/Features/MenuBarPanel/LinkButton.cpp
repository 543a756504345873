#include "Features/MenuBarPanel/LinkButton.h"

#include "Features/MenuBarPanel/PanelStyle.h"
#include "UI/Colors.h"
#include "UI/FocusRing.h"
#include "UI/SystemSymbols.h"
#include "UI/TextStyle.h"

#include <QPainter>

#include <cmath>

namespace {

QFont captionFont()
{
    return textStyleFont(TextStyle::caption, QFont::DemiBold);
}

double linkSymbolSide()
{
    return QFontMetricsF(textStyleFont(TextStyle::caption2)).height() * 0.8;
}

} // namespace

LinkButton::LinkButton(const QString& text, const QString& symbol, QWidget* parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
{
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    FocusRing::track(this);
}

QSize LinkButton::sizeHint() const
{
    const QFontMetricsF metrics(captionFont());
    return QSize(
        static_cast<int>(std::ceil(metrics.horizontalAdvance(text()) + PanelStyle::linkSymbolGap + linkSymbolSide())),
        static_cast<int>(std::ceil(metrics.height())));
}

void LinkButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = Colors::withOpacity(Colors::readableText(Colors::accent(palette()), palette()),
                                             isDown() ? PanelStyle::linkPressedOpacity : 1.0);
    const QFontMetricsF metrics(captionFont());
    const double textWidth = metrics.horizontalAdvance(text());
    const double left = (width() - (textWidth + PanelStyle::linkSymbolGap + linkSymbolSide())) / 2;
    painter.setFont(captionFont());
    painter.setPen(accent);
    painter.drawText(QRectF(left, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    const double side = linkSymbolSide();
    SystemSymbols::paint(&painter, m_symbol,
                         QRectF(left + textWidth + PanelStyle::linkSymbolGap, (height() - side) / 2, side, side),
                         accent);
    FocusRing::paintUnderline(&painter, this,
                              QRectF(left, 0, textWidth + PanelStyle::linkSymbolGap + side, height()));
}
