#pragma once

#include <QColor>
#include <QPalette>
#include <QRectF>

#include <optional>

class QPainter;

// The one look of selectable option buttons (format cards and pills): selected is filled, with text that reads on
// the fill and a white inside border; unselected sits on the ultra-thin material and brightens its border while
// hovered. The hover lift itself (scale 1.03 on a spring) comes from HoverScale; border and shadow follow the same
// spring.
struct SelectableOptionLook {
    enum class SelectedFill { accent, blueGradient };
    struct State {
        bool selected = false;
        bool hovered = false;
        // How far the hover look has come from resting (0) towards hovered (1), as HoverScale::progress() tells
        // while its spring moves; unset, it is where `hovered` settles.
        std::optional<double> hoverProgress{};

        double hoverAmount() const { return hoverProgress.value_or(hovered ? 1.0 : 0.0); }
    };

    double cornerRadius = 0;
    SelectedFill selectedFill = SelectedFill::accent;
    double selectedBorderWidth = 1;
    double restingBorderOpacity = 0;
    bool castsShadow = false;

    // The format cards: blue gradient, a 1.5-point border when selected, a shadow.
    static SelectableOptionLook formatCard();
    // The pills: accent fill, one-point borders, no shadow.
    static SelectableOptionLook pill();

    // Draws shadow, fill and border of an option occupying `rect` (before any hover scale).
    void paint(QPainter* painter, const QRectF& rect, const QPalette& palette, State state) const;

    // Colour of the option's main text. On the selected fill it is the palette's highlighted-text colour where that
    // reads there as body text, else black or white where one of them does, else the highlighted-text colour on a
    // fill darkened or lightened until it reads.
    QColor textColor(const QPalette& palette, State state) const;
    // Colour of a card's smaller second line: a share of the main text's, as readable.
    QColor secondaryTextColor(const QPalette& palette, State state) const;
    // Colour of the selected fill (a card's gradient starts with it): the accent or the blue, darkened or lightened
    // where no text colour reads on it.
    QColor selectedFillColor(const QPalette& palette) const;
    QColor borderColor(State state) const;
    double borderWidth(State state) const;
    QColor shadowColor(const QPalette& palette, State state) const;
    double shadowRadius(State state) const;
    double shadowOffset(State state) const;
};
