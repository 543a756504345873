#pragma once

#include "UI/LiquidGlassBadge.h"

#include <QWidget>

// A badge placed in a layout; its size is the badge's own. It keeps that size unless its owner lets it shrink
// (a horizontal size policy other than Fixed): its caption then wraps onto more lines instead of being cut.
class LiquidGlassBadgeWidget : public QWidget {
    Q_OBJECT
public:
    explicit LiquidGlassBadgeWidget(const LiquidGlassBadge& badge, QWidget* parent = nullptr);

    const LiquidGlassBadge& badge() const { return m_badge; }
    void setBadge(const LiquidGlassBadge& badge);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    LiquidGlassBadge m_badge;
};
