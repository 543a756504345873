#pragma once

#include "UI/LiquidGlassBadge.h"

#include <QWidget>

// A badge placed in a layout; its size is the badge's own.
class LiquidGlassBadgeWidget : public QWidget {
    Q_OBJECT
public:
    explicit LiquidGlassBadgeWidget(const LiquidGlassBadge& badge, QWidget* parent = nullptr);

    const LiquidGlassBadge& badge() const { return m_badge; }
    void setBadge(const LiquidGlassBadge& badge);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    LiquidGlassBadge m_badge;
};
