/*
 * Draws one named symbol in a widget of fixed size, filled either with a stored brush or with a
 * colour computed from the palette. brush() makes that choice anew at each paint, and a tint, when
 * set, wins over the stored brush.
 */
#include "UI/SymbolView.h"

#include "UI/SystemSymbols.h"

#include <QLinearGradient>
#include <QPainter>

#include <cmath>

SymbolView::SymbolView(const QString& symbolName, double pointSize, const QBrush& brush, QWidget* parent)
    : QWidget(parent)
    , m_symbolName(symbolName)
    , m_pointSize(pointSize)
    , m_brush(brush)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

SymbolView::SymbolView(const QString& symbolName, double pointSize, Tint tint, QWidget* parent)
    : SymbolView(symbolName, pointSize, QBrush(), parent)
{
    m_tint = tint;
}

void SymbolView::setSymbolName(const QString& symbolName)
{
    m_symbolName = symbolName;
    update();
}

void SymbolView::setBrush(const QBrush& brush)
{
    m_brush = brush;
    // Without this the old tint would still win and the new brush would not show.
    m_tint = nullptr;
    update();
}

QBrush SymbolView::brush() const
{
    return m_tint ? QBrush(m_tint(palette())) : m_brush;
}

QSize SymbolView::sizeHint() const
{
    // Rounded up so that a fractional size still fits: 12.5 points ask for 13 by 13.
    const int side = static_cast<int>(std::ceil(m_pointSize));
    return QSize(side, side);
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // An object-mode gradient is resolved against the symbol's square, so it spans the symbol.
    SystemSymbols::paint(&painter, m_symbolName, QRectF(rect()), brush());
}

QBrush diagonalGradient(const QColor& from, const QColor& to)
{
    // In object mode these are shares of the filled shape's bounds, not pixels.
    QLinearGradient gradient(0, 0, 1, 1);
    gradient.setCoordinateMode(QGradient::ObjectMode);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    return QBrush(gradient);
}
