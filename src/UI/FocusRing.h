#pragma once

#include <QPainterPath>
#include <QRectF>

class QPainter;
class QWidget;

// How the custom-painted controls show that they have the keyboard focus. A shaped control draws a ring along the
// inside of its outline: an accent line at the edge with a line of the window colour inside it, so that it reads on
// any fill, the accent fill of a chosen option included. A text-only control underlines its text in the accent
// colour. Either shows while the control has the focus that Tab, a shortcut or the application gave it, not after a
// click or the window's coming forward.
namespace FocusRing {

// Starts following `control`'s focus; call once from its constructor.
void track(QWidget* control);

// Whether `control` shows its focus now.
bool isShown(const QWidget* control);

// Draws the ring inside `outline` when `control` shows its focus.
void paint(QPainter* painter, const QWidget* control, const QPainterPath& outline);

// Draws the underline below text whose line box is `textRect` when `control` shows its focus.
void paintUnderline(QPainter* painter, const QWidget* control, const QRectF& textRect);

} // namespace FocusRing
