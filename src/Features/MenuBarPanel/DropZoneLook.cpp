#include "Features/MenuBarPanel/DropZoneLook.h"

#include "Features/MenuBarPanel/PanelStyle.h"
#include "UI/Colors.h"

DropZoneLook DropZoneLook::forState(const QPalette& palette, bool targeted, bool hovered)
{
    DropZoneLook look;
    const QColor accent = Colors::accent(palette);
    if (targeted)
        look.overlay = Colors::withOpacity(accent, PanelStyle::zoneTargetedOverlayOpacity);
    else if (hovered)
        look.overlay = Colors::withOpacity(Colors::primary(palette), PanelStyle::zoneHoveredOverlayOpacity);
    else
        look.overlay = Qt::transparent;

    look.borderColor = targeted
        ? accent
        : Colors::white(hovered ? PanelStyle::zoneHoveredBorderOpacity : PanelStyle::zoneRestingBorderOpacity);
    look.borderWidth = targeted ? PanelStyle::zoneTargetedBorderWidth : PanelStyle::zoneBorderWidth;
    look.dashedBorder = !targeted;

    if (targeted)
        look.shadowColor = Colors::withOpacity(accent, PanelStyle::zoneTargetedShadowOpacity);
    else
        look.shadowColor
            = Colors::black(hovered ? PanelStyle::zoneHoveredShadowOpacity : PanelStyle::zoneRestingShadowOpacity);
    look.shadowRadius = hovered ? PanelStyle::zoneHoveredShadowRadius : PanelStyle::zoneRestingShadowRadius;
    look.shadowOffset = hovered ? PanelStyle::zoneHoveredShadowOffset : PanelStyle::zoneRestingShadowOffset;

    look.idleSymbol = targeted ? "arrow.down.doc.fill" : "square.and.arrow.down";
    if (targeted)
        look.idleSymbolColor = accent;
    else
        look.idleSymbolColor = hovered ? Colors::primary(palette) : Colors::secondary(palette);
    if (targeted)
        look.idleSymbolScale = PanelStyle::zoneTargetedSymbolScale;
    else
        look.idleSymbolScale = hovered ? PanelStyle::zoneHoveredSymbolScale : 1.0;
    return look;
}
