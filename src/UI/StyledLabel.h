#pragma once

#include "UI/Colors.h"
#include "UI/TextStyle.h"

#include <QLabel>

// A label in one of the named text styles and foreground styles, showing plain text; the colour follows palette
// changes.
class StyledLabel : public QLabel {
    Q_OBJECT
public:
    StyledLabel(const QString& text, TextStyle style, QFont::Weight weight, Foreground foreground,
                QWidget* parent = nullptr);

    Foreground foreground() const { return m_foreground; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyForeground();

    Foreground m_foreground;
    bool m_applying = false;
};
