#pragma once

#include "UI/Colors.h"
#include "UI/LiquidGlassCard.h"
#include "UI/LiquidGlassCardWidget.h"
#include "UI/Style.h"
#include "UI/TextStyle.h"

#include <QBrush>
#include <QLabel>
#include <QPixmap>

class QPushButton;

// Small building blocks the main window's pages share on top of the shared look: labels, buttons, title rows
// and padded cards.

// A label in the text style, weight and foreground style given (the shared styled label with the pages'
// usual defaults). Pages pass localizable texts through tr().
QLabel* makeLabel(const QString& text, TextStyle style, QFont::Weight weight = QFont::Normal,
                  Foreground foreground = Foreground::primary, QWidget* parent = nullptr);

// A symbol rendered in one colour, for buttons that take an icon.
QPixmap symbolPixmap(const QString& symbolName, double pointSize, const QColor& color, double devicePixelRatio);

// The page's push buttons: the prominent one is filled with the accent colour, the other is bordered.
enum class ButtonProminence { prominent, bordered };
QPushButton* makeButton(const QString& text, const QString& symbolName, ButtonProminence prominence,
                        TextStyle style, QFont::Weight weight, QMargins padding);

// A horizontal title row: a symbol in the subheadline style and a headline text, `spacing` apart.
QWidget* makeTitleRow(const QString& symbolName, const QBrush& symbolBrush, const QString& title, int spacing);

// A card whose content sits `padding` inside its edge; the caller sets a layout on it. The card keeps room for
// its shadow around itself, which pages subtract from the spacing between cards (see shadowRoom()).
LiquidGlassCardWidget* makePaddedCard(const Style::CardMetrics& metrics, double padding);
// The room a card of `metrics` keeps around itself for its shadow.
QMargins shadowRoom(const Style::CardMetrics& metrics);
