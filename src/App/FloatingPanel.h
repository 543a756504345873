#pragma once

#include <QWidget>

// The window around the menu-bar panel: frameless, translucent, above other windows, on every desktop and out of
// the task bar. It can take the keyboard focus, so the panel's controls receive keys like any window's.
class FloatingPanel final : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize defaultSize{320, 360};

    // Takes ownership of `content`, which fills the window; the window follows the content's preferred height.
    explicit FloatingPanel(QWidget* content);

    QWidget* content() const { return m_content; }

private:
    QWidget* m_content;
};
