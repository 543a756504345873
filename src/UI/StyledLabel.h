#pragma once

#include "UI/Colors.h"
#include "UI/TextStyle.h"

#include <QLabel>

// A label in one of the named text styles and foreground styles, showing plain text (no frame, no indent).
//
// Its colour is worked out from its palette each time it is drawn, never kept: a switch of the desktop's colours,
// the window going to the background and back, or the label being disabled all show at the next paint, whatever
// was active when the switch came.
class StyledLabel : public QLabel {
    Q_OBJECT
public:
    StyledLabel(const QString& text, TextStyle style, QFont::Weight weight, Foreground foreground,
                QWidget* parent = nullptr);

    Foreground foreground() const { return m_foreground; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Foreground m_foreground;
};
