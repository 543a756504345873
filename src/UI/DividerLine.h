#pragma once

#include <QWidget>

// A one-point horizontal rule in the text colour at a given opacity, across the whole width offered.
class DividerLine : public QWidget {
    Q_OBJECT
public:
    explicit DividerLine(double opacity, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_opacity;
};
