#include "UI/DividerLine.h"

#include "UI/Colors.h"

#include <QPainter>

namespace {

// The separator colour of the look before the divider's own opacity applies.
constexpr double separatorStrength = 0.35;

} // namespace

DividerLine::DividerLine(double opacity, QWidget* parent)
    : QWidget(parent)
    , m_opacity(opacity)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(1);
}

QSize DividerLine::sizeHint() const
{
    return QSize(1, 1);
}

void DividerLine::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Colors::withOpacity(Colors::primary(palette()), separatorStrength * m_opacity));
}
