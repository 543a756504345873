#pragma once

#include <QAbstractButton>
#include <QBrush>

// A small round button of the panel's title row: a symbol on a filled circle. Having no text, it is named for
// assistive technology by its look's name, and shows the same name, or a longer tip, when hovered.
class CircleSymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        QString symbol;
        QColor symbolColor;
        QColor circleColor;
        QString toolTip;
        QString accessibleName;

        bool operator==(const Look&) const = default;
    };

    explicit CircleSymbolButton(const Look& look, QWidget* parent = nullptr);

    const Look& look() const { return m_look; }
    void setLook(const Look& look);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look m_look;
};
