/*
 * Paints the panel's main action button and animates its hover. Entering or leaving sets new
 * targets on two springs, each spring step asks for a repaint, and painting reads their current
 * values: one spring lifts the whole button and drives its shadow, the other turns and enlarges
 * the symbol. The blue-to-indigo fill is darkened until the white title is readable over it. The
 * widget is larger than the button drawn in it, and the size hints, the drawn rectangle and the
 * shadow room must keep using the same margins.
 */
#include "Features/MenuBarPanel/SmartDefaultButton.h"

#include "Features/MenuBarPanel/PanelStyle.h"
#include "UI/Colors.h"
#include "UI/FocusRing.h"
#include "UI/HoverScale.h"
#include "UI/ShapePaths.h"
#include "UI/SoftShadow.h"
#include "UI/SpringAnimation.h"
#include "UI/Style.h"
#include "UI/SystemSymbols.h"
#include "UI/TextStyle.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Both the size hints and the painting take the font from here, not from the widget, so a change
// keeps measuring and drawing in step.
QFont titleFont()
{
    return textStyleFont(TextStyle::subheadline, QFont::Bold);
}

// The symbol is a square as tall as a line of the title, so it follows the text size.
double defaultSymbolSide()
{
    return QFontMetricsF(titleFont()).height();
}

// The fill: the system blue fading a little, then indigo, from `from` to `to`.
QLinearGradient fillGradient(const QPointF& from, const QPointF& to, const QColor& blue, const QColor& indigo)
{
    QLinearGradient fill(from, to);
    fill.setColorAt(0.0, blue);
    fill.setColorAt(0.5, Colors::withOpacity(blue, PanelStyle::buttonMiddleOpacity));
    fill.setColorAt(1.0, Colors::withOpacity(indigo, PanelStyle::buttonEndOpacity));
    return fill;
}

// The least contrast of white with the fill, drawn over `backdrop` along the gradient's whole length as the painter
// draws it: its fading ends let the backdrop through.
double leastContrastWithWhite(const QColor& blue, const QColor& indigo, const QColor& backdrop)
{
    // One row of 64 pixels is enough, as the colour changes only along the gradient; the middle
    // stop falls at pixel 32.
    constexpr int samples = 64;
    QImage strip(samples, 1, QImage::Format_ARGB32_Premultiplied);
    strip.fill(backdrop);
    QPainter painter(&strip);
    painter.fillRect(strip.rect(), fillGradient(QPointF(0, 0), QPointF(samples, 0), blue, indigo));
    painter.end();
    // White on black is the greatest contrast there is, so no sample can be wrongly held back by
    // the starting value.
    double least = Colors::contrastRatio(Qt::white, Qt::black);
    for (int x = 0; x < samples; ++x)
        least = std::min(least, Colors::contrastRatio(Qt::white, strip.pixelColor(x, 0)));
    return least;
}

// The two end colours of the fill. Left at their defaults they are invalid, which marks that
// nothing has been worked out yet.
struct FillColors {
    QColor blue;
    QColor indigo;
};

// The palette's blue and indigo darkened alike until the white title reads on every point of the fill. The card
// under the button is mostly the window's colour.
FillColors readableFillColors(const QColor& systemBlue, const QColor& systemIndigo, const QColor& backdrop)
{
    // Each round mixes from the system colours, not from the last result, so the shares do not
    // compound: the third round is 6 percent black. Colours that already read well come back
    // unchanged, and the limit on the share ends the search after about 50 rounds.
    constexpr float darkeningStep = 0.02f;
    FillColors colors{systemBlue, systemIndigo};
    for (float share = darkeningStep;
         leastContrastWithWhite(colors.blue, colors.indigo, backdrop) < Style::readableTextContrast && share <= 1.0f;
         share += darkeningStep)
        colors = {Colors::mixed(systemBlue, Qt::black, share), Colors::mixed(systemIndigo, Qt::black, share)};
    return colors;
}

// The fill across `button`. The search above draws and measures strips, so its answer is kept for the palette it
// was made for: a button repaints on every frame of its hover and press animations. Painting happens on the GUI
// thread alone.
QLinearGradient readableFill(const QRectF& button, const QPalette& palette)
{
    // One result is shared by all buttons of this class and replaced when a button with other
    // colours is painted.
    static QColor madeForBlue, madeForIndigo, madeForBackdrop;
    static FillColors made;
    const QColor blue = Colors::systemBlue(palette);
    const QColor indigo = Colors::systemIndigo(palette);
    const QColor backdrop = palette.color(QPalette::Window);
    // The first call finds an invalid colour and computes; later ones compute again only if one of
    // the three inputs changed, as at a light/dark switch.
    if (!made.blue.isValid() || blue != madeForBlue || indigo != madeForIndigo || backdrop != madeForBackdrop) {
        made = readableFillColors(blue, indigo, backdrop);
        madeForBlue = blue;
        madeForIndigo = indigo;
        madeForBackdrop = backdrop;
    }
    // Only the colours are kept. The gradient is built anew because its end points follow the
    // button's rectangle.
    return fillGradient(button.topLeft(), button.bottomRight(), made.blue, made.indigo);
}

} // namespace

// Both springs are children of the button and go with it. The first holds the scale itself and
// rests at 1; the second holds a progress from 0 to 1, from which painting derives both rotation
// and symbol scale.
SmartDefaultButton::SmartDefaultButton(const QString& title, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent)
    , m_action(std::move(action))
    , m_buttonScale(new SpringAnimation(1.0, Style::hoverSpringResponse, Style::hoverSpringDamping, this))
    , m_symbolMotion(
          new SpringAnimation(0.0, PanelStyle::buttonSymbolSpringResponse, PanelStyle::buttonSymbolSpringDamping, this))
{
    setText(title);
    setToolTip(QString());
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    FocusRing::track(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Calling an empty std::function throws, so a button without an action must be checked for
    // here.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
    // QWidget::update has several overloads; this picks the one without arguments, which drops the
    // value the signal carries.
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

// The value the spring is heading for, known as soon as the hover changes, whereas buttonScale()
// gives the value reached so far.
double SmartDefaultButton::targetButtonScale() const
{
    return m_hovered ? PanelStyle::buttonHoveredScale : 1.0;
}
double SmartDefaultButton::targetSymbolScale() const
{
    return m_hovered ? PanelStyle::buttonHoveredSymbolScale : 1.0;
}
double SmartDefaultButton::targetSymbolRotation() const
{
    return m_hovered ? PanelStyle::buttonHoveredSymbolRotation : 0.0;
}
// Taken from the moving scale rather than from m_hovered, so the shadow's opacity, radius and
// offset grow and fade together with the lift instead of jumping.
double SmartDefaultButton::hoverProgress() const
{
    return liftProgress(m_buttonScale->value(), PanelStyle::buttonHoveredScale);
}
double SmartDefaultButton::shadowOpacity() const
{
    return hoverOpacity(PanelStyle::buttonRestingShadowOpacity, PanelStyle::buttonHoveredShadowOpacity, hoverProgress());
}
double SmartDefaultButton::shadowRadius() const
{
    return hoverValue(PanelStyle::buttonRestingShadowRadius, PanelStyle::buttonHoveredShadowRadius, hoverProgress());
}
double SmartDefaultButton::shadowOffset() const
{
    return hoverValue(PanelStyle::buttonRestingShadowOffset, PanelStyle::buttonHoveredShadowOffset, hoverProgress());
}

// In the order left, top, right, bottom: 10, 4, 10, 14. A container can use it to line up the
// visible edge of the button rather than that of the widget.
QMargins SmartDefaultButton::shadowRoom()
{
    return QMargins(
        static_cast<int>(PanelStyle::buttonShadowRoomSides), static_cast<int>(PanelStyle::buttonShadowRoomTop),
        static_cast<int>(PanelStyle::buttonShadowRoomSides), static_cast<int>(PanelStyle::buttonShadowRoomBottom));
}

// With a 16-point line and a title 100 wide, the button is 16 + 8 + 100 + 28 = 152 by 16 + 22 =
// 38, and the widget with its shadow room 172 by 56.
QSize SmartDefaultButton::sizeHint() const
{
    const QFontMetricsF metrics(titleFont());
    const double width = defaultSymbolSide() + PanelStyle::buttonSymbolGap + metrics.horizontalAdvance(text())
        + 2 * PanelStyle::buttonHorizontalPadding;
    const double height = std::max(metrics.height(), defaultSymbolSide()) + 2 * PanelStyle::buttonVerticalPadding;
    return QSize(
        static_cast<int>(std::ceil(width + 2 * PanelStyle::buttonShadowRoomSides)),
        static_cast<int>(std::ceil(height + PanelStyle::buttonShadowRoomTop + PanelStyle::buttonShadowRoomBottom)));
}

QSize SmartDefaultButton::minimumSizeHint() const
{
    // A long title is cut, never wrapped: only the height is fixed.
    const QSize hint = sizeHint();
    // Room for the paddings and the symbol alone: 2 * (14 + 10) + 16 = 64 points for a 16-point
    // symbol.
    return QSize(
        static_cast<int>(2 * (PanelStyle::buttonHorizontalPadding + PanelStyle::buttonShadowRoomSides)
                         + defaultSymbolSide()),
        hint.height());
}

// The inverse of what sizeHint adds: a widget of 300 by 56 gives a button of 280 by 38 at (10, 4).
QRectF SmartDefaultButton::buttonRect() const
{
    return QRectF(rect()).adjusted(PanelStyle::buttonShadowRoomSides, PanelStyle::buttonShadowRoomTop,
                                   -PanelStyle::buttonShadowRoomSides, -PanelStyle::buttonShadowRoomBottom);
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
    // Must come before the targets are set, because targetButtonScale reads it.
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
    // Everything painted from here on, shadow and focus ring included, is scaled about the
    // button's centre; the widget's geometry and its neighbours stay put.
    scaleAbout(&painter, button.center(), m_buttonScale->value());

    const QPainterPath shape = continuousRoundedRect(button, PanelStyle::buttonCornerRadius);
    paintSoftShadow(&painter, shape, Colors::withOpacity(Colors::systemBlue(colors), shadowOpacity()), shadowRadius(),
                    QPointF(0, shadowOffset()));

    painter.fillPath(shape, readableFill(button, colors));

    // A pen paints half its width on either side of its path, so the rim runs on an inset
    // rectangle with its radius reduced from 11 to 10.5 to stay parallel to the button's edge.
    const QRectF rimRect = insetForStroke(button, 1);
    QLinearGradient rim(rimRect.topLeft(), rimRect.bottomRight());
    rim.setColorAt(0, Colors::white(PanelStyle::buttonRimStartOpacity));
    rim.setColorAt(1, Colors::white(PanelStyle::buttonRimEndOpacity));
    QPen rimPen(QBrush(rim), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    rimPen.setMiterLimit(10);
    painter.strokePath(continuousRoundedRect(rimRect, PanelStyle::buttonCornerRadius - 0.5), rimPen);

    // The label: symbol and title centred as one row; the title is cut to what fits.
    const QFont font = titleFont();
    const QFontMetricsF metrics(font);
    const double side = defaultSymbolSide();
    const QRectF content = button.adjusted(PanelStyle::buttonHorizontalPadding, PanelStyle::buttonVerticalPadding,
                                           -PanelStyle::buttonHorizontalPadding, -PanelStyle::buttonVerticalPadding);
    // Never negative, even when the button is narrower than its symbol and gap.
    const double titleRoom = std::max(0.0, content.width() - side - PanelStyle::buttonSymbolGap);
    const QString title = metrics.elidedText(text(), Qt::ElideRight, titleRoom);
    // Measured from the title as cut, so that what is really drawn is centred: a 100-point title
    // makes a row of 16 + 8 + 100 = 124, starting 62 left of the centre.
    const double rowWidth = side + PanelStyle::buttonSymbolGap + metrics.horizontalAdvance(title);
    const double left = content.center().x() - rowWidth / 2;

    const QRectF symbolRect(left, content.center().y() - side / 2, side, side);
    // Keeps the symbol's own turn and growth away from the title and the focus ring.
    painter.save();
    const double motion = m_symbolMotion->value();
    // Moving the origin to the symbol's centre and back makes it turn and grow in place. At a
    // motion of 0.5 it is turned by 7.5 degrees and scaled by 1.1.
    painter.translate(symbolRect.center());
    painter.rotate(PanelStyle::buttonHoveredSymbolRotation * motion);
    const double symbolScale = 1.0 + (PanelStyle::buttonHoveredSymbolScale - 1.0) * motion;
    painter.scale(symbolScale, symbolScale);
    painter.translate(-symbolRect.center());
    SystemSymbols::paint(&painter, "sparkles", symbolRect, QColor(Qt::white));
    painter.restore();

    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(left + side + PanelStyle::buttonSymbolGap, content.top(),
                            rowWidth - side - PanelStyle::buttonSymbolGap, content.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, title);
    // Painted last so that the fill and label cannot cover it, and along the same shape and scale
    // as the button.
    FocusRing::paint(&painter, this, shape);
}
