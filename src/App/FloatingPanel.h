#pragma once

#include <QWidget>

class LiquidGlassCardWidget;

// The window around the menu-bar panel: frameless, translucent, above other windows, on every desktop and out of
// the task bar. It can take the keyboard focus, so the panel's controls receive keys like any window's.
//
// Its content is a card with room for a soft shadow around it. Where no compositor blends windows (a plain X11
// session), translucent pixels would show as black: the window is then cut to the card's outline and the card
// drawn on an opaque backing, without its shadow. Each showing checks again, so a compositor started or stopped
// meanwhile is followed the next time the panel opens.
class FloatingPanel final : public QWidget {
    Q_OBJECT
public:
    // The size used for content that states no preferred size of its own.
    static constexpr QSize defaultSize{320, 360};

    // Takes ownership of `content`, which fills the window; the window follows the content's preferred size.
    explicit FloatingPanel(LiquidGlassCardWidget* content);

    LiquidGlassCardWidget* content() const { return m_content; }

    // The room around the card that the window keeps for the card's shadow.
    QMargins shadowRoom() const;

    // True while the window is cut to the card's outline because nothing composes translucent windows.
    bool isShapedToCard() const { return m_shapedToCard; }

signals:
    // The window took a new size, as its rows come and go.
    void resized();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void followCompositing();
    QRegion cardRegion() const;

    LiquidGlassCardWidget* m_content;
    bool m_shapedToCard = false;
};
