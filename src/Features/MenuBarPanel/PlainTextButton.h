#pragma once

#include "UI/StyledLabel.h"

#include <QAbstractButton>

// A button drawn as nothing but its text, in a named text style and foreground style.
class PlainTextButton : public QAbstractButton {
    Q_OBJECT
public:
    PlainTextButton(const QString& text, TextStyle style, QFont::Weight weight, Foreground foreground,
                    QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Foreground m_foreground;
};
