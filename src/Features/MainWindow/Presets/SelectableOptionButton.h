#pragma once

#include "UI/SelectableOptionLook.h"

#include <QAbstractButton>

class HoverScale;

// A selectable option of the presets page: a format card (a title over a smaller subtitle, fixed size) or a
// pill (one title, sized by its padding), drawn with the shared selectable look and lifted while hovered. It
// keeps room around itself for its shadow and its hover scale, which pages subtract from their spacing.
class SelectableOptionButton : public QAbstractButton {
    Q_OBJECT

public:
    enum class Kind { formatCard, pill };

    // `maximumRoom` caps the room kept around the option, so neighbours `2 * maximumRoom` apart do not overlap.
    SelectableOptionButton(Kind kind, const QString& title, const QString& subtitle, QMargins padding,
                           int maximumRoom, QWidget* parent = nullptr);

    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);
    bool isHovered() const;
    HoverScale& hoverScale() const { return *m_hover; }
    const SelectableOptionLook& look() const { return m_look; }
    // The state the option is drawn in now, its hover look where the hover spring has carried it.
    SelectableOptionLook::State lookState() const;

    // The room kept around the drawn option on each side.
    int room() const { return m_room; }
    // The drawn option's size, without the room.
    QSize optionSize() const;

    static constexpr QSize formatCardSize{82, 62};

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // A click asks the owner to choose the option; it does not check the button by itself.
    void nextCheckState() override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Kind m_kind;
    QString m_subtitle;
    QMargins m_padding;
    SelectableOptionLook m_look;
    HoverScale* m_hover;
    bool m_selected = false;
    int m_room = 0;
};
