#pragma once

#include <QBrush>
#include <QIcon>
#include <QImage>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

// Symbols are named the way the views name them ("gearshape.fill", "pin"); each name maps to an icon of the
// freedesktop icon theme we install (Adwaita's symbolic icons). Symbolic icons are single-coloured shapes, so they
// are drawn as masks filled with whatever colour or gradient the view asks for.
namespace SystemSymbols {

// The theme icon drawn for `symbolName`; empty when the name is unknown.
QString themeIconName(const QString& symbolName);

// Every symbol name that has an icon, in alphabetical order.
QStringList knownNames();

// The icon for `symbolName`, or a null icon when the name is unknown or the theme lacks it.
QIcon icon(const QString& symbolName);

// The symbol as an alpha mask of `pixelSize` device pixels square; null when there is no icon. GUI thread only.
QImage mask(const QString& symbolName, int pixelSize);

// Paints the symbol into `rect` (kept square and centred), filled with `brush` in the painter's coordinates.
void paint(QPainter* painter, const QString& symbolName, const QRectF& rect, const QBrush& brush);

} // namespace SystemSymbols
