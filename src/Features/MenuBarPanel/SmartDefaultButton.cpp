#include "Features/MenuBarPanel/SmartDefaultButton.h"

#include "UI/Colors.h"
#include "UI/HoverScale.h"
#include "UI/ShapePaths.h"
#include "UI/SoftShadow.h"
#include "UI/SpringAnimation.h"
#include "UI/Style.h"
#include "UI/SystemSymbols.h"
#include "UI/TextStyle.h"

#include <QLinearGradient>
#include <QPainter>

#include <cmath>

namespace {

constexpr double verticalPadding = 11;
constexpr double horizontalPadding = 14;
constexpr double symbolGap = 8;
constexpr double cornerRadius = 11;
constexpr double hoveredButtonScale = 1.015;
constexpr double hoveredSymbolScale = 1.2;
constexpr double hoveredSymbolRotation = 15;
constexpr double symbolSpringResponse = 0.3;
constexpr double symbolSpringDamping = 0.6;
// The shadow needs room the button's own rectangle does not have; the widget keeps it around the button.
constexpr double shadowRoomSides = 10;
constexpr double shadowRoomTop = 4;
constexpr double shadowRoomBottom = 14;

QFont titleFont()
{
    return textStyleFont(TextStyle::subheadline, QFont::Bold);
}

double symbolSide()
{
    return QFontMetricsF(titleFont()).height();
}

} // namespace

SmartDefaultButton::SmartDefaultButton(const QString& title, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent)
    , m_action(std::move(action))
    , m_buttonScale(new SpringAnimation(1.0, Style::hoverSpringResponse, Style::hoverSpringDamping, this))
    , m_symbolMotion(new SpringAnimation(0.0, symbolSpringResponse, symbolSpringDamping, this))
{
    setText(title);
    setToolTip(QString());
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
    connect(m_buttonScale, &SpringAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    connect(m_symbolMotion, &SpringAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void SmartDefaultButton::setTitle(const QString& title)
{
    setText(title);
    update();
}

double SmartDefaultButton::buttonScale() const
{
    return m_buttonScale->value();
}

double SmartDefaultButton::targetButtonScale() const { return m_hovered ? hoveredButtonScale : 1.0; }
double SmartDefaultButton::targetSymbolScale() const { return m_hovered ? hoveredSymbolScale : 1.0; }
double SmartDefaultButton::targetSymbolRotation() const { return m_hovered ? hoveredSymbolRotation : 0.0; }
double SmartDefaultButton::shadowOpacity() const { return m_hovered ? 0.45 : 0.25; }
double SmartDefaultButton::shadowRadius() const { return m_hovered ? 8 : 4; }
double SmartDefaultButton::shadowOffset() const { return m_hovered ? 4 : 2; }

QMargins SmartDefaultButton::shadowRoom()
{
    return QMargins(static_cast<int>(shadowRoomSides), static_cast<int>(shadowRoomTop),
                    static_cast<int>(shadowRoomSides), static_cast<int>(shadowRoomBottom));
}

QSize SmartDefaultButton::sizeHint() const
{
    const QFontMetricsF metrics(titleFont());
    const double width = symbolSide() + symbolGap + metrics.horizontalAdvance(text()) + 2 * horizontalPadding;
    const double height = std::max(metrics.height(), symbolSide()) + 2 * verticalPadding;
    return QSize(static_cast<int>(std::ceil(width + 2 * shadowRoomSides)),
                 static_cast<int>(std::ceil(height + shadowRoomTop + shadowRoomBottom)));
}

QSize SmartDefaultButton::minimumSizeHint() const
{
    // A long title is cut, never wrapped: only the height is fixed.
    const QSize hint = sizeHint();
    return QSize(static_cast<int>(2 * (horizontalPadding + shadowRoomSides) + symbolSide()), hint.height());
}

QRectF SmartDefaultButton::buttonRect() const
{
    return QRectF(rect()).adjusted(shadowRoomSides, shadowRoomTop, -shadowRoomSides, -shadowRoomBottom);
}

void SmartDefaultButton::enterEvent(QEnterEvent*)
{
    setHovered(true);
}

void SmartDefaultButton::leaveEvent(QEvent*)
{
    setHovered(false);
}

void SmartDefaultButton::setHovered(bool hovered)
{
    if (hovered == m_hovered)
        return;
    m_hovered = hovered;
    m_buttonScale->setTarget(targetButtonScale());
    m_symbolMotion->setTarget(hovered ? 1.0 : 0.0);
    update();
}

void SmartDefaultButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colors = palette();
    const QRectF button = buttonRect();
    scaleAbout(&painter, button.center(), m_buttonScale->value());

    const QPainterPath shape = continuousRoundedRect(button, cornerRadius);
    paintSoftShadow(&painter, shape, Colors::withOpacity(Colors::systemBlue(colors), shadowOpacity()), shadowRadius(),
                    QPointF(0, shadowOffset()));

    QLinearGradient fill(button.topLeft(), button.bottomRight());
    fill.setColorAt(0.0, Colors::systemBlue(colors));
    fill.setColorAt(0.5, Colors::withOpacity(Colors::systemBlue(colors), 0.85));
    fill.setColorAt(1.0, Colors::withOpacity(Colors::systemIndigo(colors), 0.9));
    painter.fillPath(shape, fill);

    const QRectF rimRect = insetForStroke(button, 1);
    QLinearGradient rim(rimRect.topLeft(), rimRect.bottomRight());
    rim.setColorAt(0, Colors::white(0.5));
    rim.setColorAt(1, Colors::white(0.15));
    QPen rimPen(QBrush(rim), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    rimPen.setMiterLimit(10);
    painter.strokePath(continuousRoundedRect(rimRect, cornerRadius - 0.5), rimPen);

    // The label: symbol and title centred as one row; the title is cut to what fits.
    const QFont font = titleFont();
    const QFontMetricsF metrics(font);
    const double side = symbolSide();
    const QRectF content = button.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    const double titleRoom = std::max(0.0, content.width() - side - symbolGap);
    const QString title = metrics.elidedText(text(), Qt::ElideRight, titleRoom);
    const double rowWidth = side + symbolGap + metrics.horizontalAdvance(title);
    const double left = content.center().x() - rowWidth / 2;

    const QRectF symbolRect(left, content.center().y() - side / 2, side, side);
    painter.save();
    const double motion = m_symbolMotion->value();
    painter.translate(symbolRect.center());
    painter.rotate(hoveredSymbolRotation * motion);
    const double symbolScale = 1.0 + (hoveredSymbolScale - 1.0) * motion;
    painter.scale(symbolScale, symbolScale);
    painter.translate(-symbolRect.center());
    SystemSymbols::paint(&painter, "sparkles", symbolRect, QColor(Qt::white));
    painter.restore();

    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(left + side + symbolGap, content.top(), rowWidth - side - symbolGap, content.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, title);
}
