#pragma once

#include <QAbstractButton>

#include <functional>

class SpringAnimation;

// The panel's one call to action: a full-width gradient button with a sparkle symbol and a one-line title, lifted
// a little while the pointer is over it. It knows nothing of files or settings: it draws a title and calls an action.
class SmartDefaultButton : public QAbstractButton {
    Q_OBJECT
public:
    SmartDefaultButton(const QString& title, std::function<void()> action, QWidget* parent = nullptr);

    QString title() const { return text(); }
    void setTitle(const QString& title);

    bool isHovered() const { return m_hovered; }

    // The button's current scale, which springs towards targetButtonScale().
    double buttonScale() const;

    // The look of the current hover state, for tests: where the animations are heading.
    double targetButtonScale() const;
    double targetSymbolScale() const;
    double targetSymbolRotation() const;
    // The shadow as it is drawn now: it springs with the button's scale.
    double shadowOpacity() const;
    double shadowRadius() const;
    double shadowOffset() const;

    // Room kept around the drawn button for its shadow and lift; the owner subtracts it from its padding.
    static QMargins shadowRoom();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHovered(bool hovered);
    QRectF buttonRect() const;
    // How far the scale's spring has come from resting (0) towards hovered (1).
    double hoverProgress() const;

    std::function<void()> m_action;
    bool m_hovered = false;
    SpringAnimation* m_buttonScale;
    SpringAnimation* m_symbolMotion; // 0 at rest, 1 hovered: scale 1 to 1.2 and rotation 0 to 15 degrees
};
