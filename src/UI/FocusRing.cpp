#include "UI/FocusRing.h"

#include "UI/Colors.h"

#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPathStroker>
#include <QWidget>

namespace {

constexpr double accentWidth = 2;
constexpr double innerWidth = 1;
constexpr double underlineWidth = 1.5;
constexpr const char* fromKeyboard = "focusRingFromKeyboard";

// Tab and shortcuts move the focus on purpose; the application moves it for the same reason. A click, or a window
// that comes forward with its first control focused, shows no ring: the person's eyes are elsewhere.
bool keyboardReason(Qt::FocusReason reason)
{
    switch (reason) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
    case Qt::OtherFocusReason:
        return true;
    default:
        return false;
    }
}

// Remembers whether the keyboard gave the focus, and repaints the control as the focus comes and goes.
class FocusFollower : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* control = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::FocusIn)
            control->setProperty(fromKeyboard, keyboardReason(static_cast<QFocusEvent*>(event)->reason()));
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
            control->update();
        return false;
    }
};

// The band of `outline` that lies between `from` and `to` points inside its edge.
QPainterPath bandInside(const QPainterPath& outline, double from, double to)
{
    QPainterPathStroker stroker;
    stroker.setWidth(2 * to);
    QPainterPath band = stroker.createStroke(outline).intersected(outline);
    if (from > 0) {
        stroker.setWidth(2 * from);
        band = band.subtracted(stroker.createStroke(outline));
    }
    return band;
}

} // namespace

namespace FocusRing {

void track(QWidget* control)
{
    control->installEventFilter(new FocusFollower(control));
}

bool isShown(const QWidget* control)
{
    return control->hasFocus() && control->property(fromKeyboard).toBool();
}

void paint(QPainter* painter, const QWidget* control, const QPainterPath& outline)
{
    if (!isShown(control))
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(bandInside(outline, 0, accentWidth), Colors::accent(control->palette()));
    painter->fillPath(bandInside(outline, accentWidth, accentWidth + innerWidth),
                      control->palette().color(QPalette::Window));
    painter->restore();
}

void paintUnderline(QPainter* painter, const QWidget* control, const QRectF& textRect)
{
    if (!isShown(control))
        return;
    const double y = textRect.bottom() - underlineWidth / 2;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(Colors::accent(control->palette()), underlineWidth, Qt::SolidLine, Qt::FlatCap));
    painter->drawLine(QPointF(textRect.left(), y), QPointF(textRect.right(), y));
    painter->restore();
}

} // namespace FocusRing
