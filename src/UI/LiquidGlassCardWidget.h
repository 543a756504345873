#pragma once

#include "UI/LiquidGlassCard.h"

#include <QWidget>

// A container drawn as a card. The card fills the widget minus the room its shadow needs; that room is kept free
// through the contents margins, so a layout set on this widget places its children on the card.
class LiquidGlassCardWidget : public QWidget {
    Q_OBJECT
public:
    explicit LiquidGlassCardWidget(const LiquidGlassCard& card, QWidget* parent = nullptr);

    const LiquidGlassCard& card() const { return m_card; }
    // Changes the look (a queue row brightens while hovered); the shadow room follows.
    void setCard(const LiquidGlassCard& card);

    // Where the card itself is drawn.
    QRectF cardRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    LiquidGlassCard m_card;
};
