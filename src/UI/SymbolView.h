#pragma once

#include <QBrush>
#include <QWidget>

// One symbol at a fixed size in points, filled with a colour or a gradient. A gradient's coordinates are relative
// to the symbol's square (0..1), so it stretches with the symbol.
//
// A symbol tinted with one of the named colours works the colour out from its palette each time it is drawn, so a
// switch of the desktop's colours shows at once.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    // A named colour for a palette, such as Colors::secondary.
    using Tint = QColor (*)(const QPalette&);

    SymbolView(const QString& symbolName, double pointSize, const QBrush& brush, QWidget* parent = nullptr);
    SymbolView(const QString& symbolName, double pointSize, Tint tint, QWidget* parent = nullptr);

    QString symbolName() const { return m_symbolName; }
    void setSymbolName(const QString& symbolName);
    void setBrush(const QBrush& brush);
    // What the symbol is filled with, for the palette as it is now.
    QBrush brush() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbolName;
    double m_pointSize;
    QBrush m_brush;
    Tint m_tint = nullptr;
};

// A gradient from the top-leading to the bottom-trailing corner of whatever it fills, as symbols use it.
QBrush diagonalGradient(const QColor& from, const QColor& to);
