#pragma once

#include "UI/LiquidGlassBadge.h"
#include "UI/LiquidGlassCard.h"
#include "UI/Style.h"
#include "UI/TextStyle.h"

#include <QBrush>
#include <QLabel>
#include <QPixmap>
#include <QWidget>

class QPushButton;

// Small building blocks the main window's pages share: styled labels, symbols and cards.

enum class Foreground { primary, secondary, tertiary };

// A label in the text style, weight and foreground level given. Pages pass localizable texts through tr().
QLabel* makeLabel(const QString& text, TextStyle style, QFont::Weight weight = QFont::Normal,
                  Foreground foreground = Foreground::primary, QWidget* parent = nullptr);
void setForeground(QWidget* widget, Foreground foreground);

// A named symbol drawn at a text style's size in one colour; `width` widens its frame without scaling it.
class SymbolView : public QWidget {
    Q_OBJECT

public:
    SymbolView(QString symbolName, double pointSize, QBrush brush, QWidget* parent = nullptr);

    void setWidth(int width);
    const QString& symbolName() const { return m_symbolName; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbolName;
    double m_pointSize;
    QBrush m_brush;
    int m_width = 0;
};

// A widget drawn as the shared card. The card keeps room around itself for its shadow, so its content margins
// are that room plus `padding`; pages subtract the room from the spacing between cards.
class CardFrame : public QWidget {
    Q_OBJECT

public:
    CardFrame(const Style::CardMetrics& metrics, double padding, QWidget* parent = nullptr);

    void setMetrics(const Style::CardMetrics& metrics);
    // Keeps room for the shadow of `metrics` too, so a card that grows its shadow (on hover) does not move.
    void reserveRoomFor(const Style::CardMetrics& metrics);
    const LiquidGlassCard& card() const { return m_card; }
    // The room kept for the shadow on each side.
    QMargins shadowRoom() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateMargins();

    LiquidGlassCard m_card;
    QMargins m_reservedRoom;
    double m_padding;
};

// A symbol rendered in one colour, for buttons and labels that take a pixmap.
QPixmap symbolPixmap(const QString& symbolName, double pointSize, const QColor& color, double devicePixelRatio);

// The page's push buttons: the prominent one is filled with the accent colour, the other is bordered.
enum class ButtonProminence { prominent, bordered };

QPushButton* makeButton(const QString& text, const QString& symbolName, ButtonProminence prominence,
                        TextStyle style, QFont::Weight weight, QMargins padding);

// A horizontal title row: a symbol in the subheadline style and a headline text, `spacing` apart.
QWidget* makeTitleRow(const QString& symbolName, const QBrush& symbolBrush, const QString& title, int spacing);

// The shared badge as a widget of its own size.
class BadgeView : public QWidget {
    Q_OBJECT

public:
    BadgeView(const QString& text, const QString& systemImage, const QColor& color, QWidget* parent = nullptr);

    const QString& text() const { return m_badge.text; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    LiquidGlassBadge m_badge;
};
