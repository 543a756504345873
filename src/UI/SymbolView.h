#pragma once

#include <QBrush>
#include <QWidget>

// One symbol at a fixed size in points, filled with a colour or a gradient. A gradient's coordinates are relative
// to the symbol's square (0..1), so it stretches with the symbol.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(const QString& symbolName, double pointSize, const QBrush& brush, QWidget* parent = nullptr);

    QString symbolName() const { return m_symbolName; }
    void setSymbolName(const QString& symbolName);
    void setBrush(const QBrush& brush);
    const QBrush& brush() const { return m_brush; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbolName;
    double m_pointSize;
    QBrush m_brush;
};

// A gradient from the top-leading to the bottom-trailing corner of whatever it fills, as symbols use it.
QBrush diagonalGradient(const QColor& from, const QColor& to);
