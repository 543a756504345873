#pragma once

#include "UI/LiquidGlassBadge.h"

#include <QWidget>

// A badge placed in a layout; its size is the badge's own. It keeps that size unless its owner lets it shrink
// (a horizontal size policy other than Fixed): its caption then wraps onto more lines instead of being cut.
//
// Its tint is one of the named colours, worked out from the palette each time the badge is drawn: a switch of the
// desktop's colours shows at once, however long ago the badge was made.
class LiquidGlassBadgeWidget : public QWidget {
    Q_OBJECT
public:
    // A named colour for a palette, such as Colors::secondary or Colors::systemGreen.
    using Tint = QColor (*)(const QPalette&);

    LiquidGlassBadgeWidget(const QString& text, const QString& systemImage, Tint tint, QWidget* parent = nullptr);

    // The badge for the palette as it is now.
    LiquidGlassBadge badge() const;
    void setBadge(const QString& text, const QString& systemImage, Tint tint);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QString m_systemImage;
    Tint m_tint;
};
