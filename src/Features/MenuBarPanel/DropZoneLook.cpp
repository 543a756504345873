#include "Features/MenuBarPanel/DropZoneLook.h"

#include "UI/Colors.h"

DropZoneLook DropZoneLook::forState(const QPalette& palette, bool targeted, bool hovered)
{
    DropZoneLook look;
    const QColor accent = Colors::accent(palette);
    if (targeted)
        look.overlay = Colors::withOpacity(accent, 0.12);
    else if (hovered)
        look.overlay = Colors::withOpacity(Colors::primary(palette), 0.03);
    else
        look.overlay = Qt::transparent;

    look.borderColor = targeted ? accent : Colors::white(hovered ? 0.35 : 0.18);
    look.borderWidth = targeted ? 2 : 1;
    look.dashedBorder = !targeted;

    if (targeted)
        look.shadowColor = Colors::withOpacity(accent, 0.2);
    else
        look.shadowColor = Colors::black(hovered ? 0.08 : 0.03);
    look.shadowRadius = hovered ? 6 : 3;
    look.shadowOffset = hovered ? 3 : 1;

    look.idleSymbol = targeted ? "arrow.down.doc.fill" : "square.and.arrow.down";
    if (targeted)
        look.idleSymbolColor = accent;
    else
        look.idleSymbolColor = hovered ? Colors::primary(palette) : Colors::secondary(palette);
    look.idleSymbolScale = targeted ? 1.15 : (hovered ? 1.06 : 1.0);
    return look;
}
