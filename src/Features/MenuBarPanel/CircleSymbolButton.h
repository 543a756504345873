#pragma once

#include <QAbstractButton>
#include <QBrush>

#include <functional>

// A small round button of the panel's title row: a symbol on a filled circle. Having no text, it is named for
// assistive technology by its look's name, and shows the same name, or a longer tip, when hovered.
//
// Its look is worked out from its palette each time it is drawn, so its colours are those of the palette and the
// colour group of that moment, whatever was active when the desktop's colours last switched.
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
    using LookFor = std::function<Look(const QPalette&)>;

    explicit CircleSymbolButton(LookFor lookFor, QWidget* parent = nullptr);

    // The look for the palette as it is now.
    Look look() const;
    void setLook(LookFor lookFor);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    LookFor m_lookFor;
};
