#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

// How the drop zone looks while a file drag is over it (targeted), while the pointer is over it (hovered), and at
// rest. Targeted wins over hovered where both would change the same thing.
struct DropZoneLook {
    QColor overlay; // over the material; transparent at rest
    QColor borderColor;
    double borderWidth;
    bool dashedBorder; // 6 points drawn, 4 left out
    QColor shadowColor;
    double shadowRadius;
    double shadowOffset;
    QString idleSymbol;
    QColor idleSymbolColor;
    double idleSymbolScale;

    static DropZoneLook forState(const QPalette& palette, bool targeted, bool hovered);
};
