#include "Features/MainWindow/Presets/OptionButtonRow.h"

#include "Features/MainWindow/Presets/OptionAccessibility.h"
#include "UI/AccessibleViews.h"
#include "UI/WrappingRowLayout.h"

#include <QHBoxLayout>

OptionButtonRow::OptionButtonRow(SelectableOptionButton::Kind kind, const std::vector<Option>& options,
                                 QMargins padding, int spacing, QWidget* parent)
    : QWidget(parent)
{
    installOptionAccessibility();
    for (std::size_t index = 0; index < options.size(); ++index) {
        auto* button =
            new SelectableOptionButton(kind, options[index].title, options[index].subtitle, padding, spacing / 2);
        connect(button, &QAbstractButton::clicked, this, [this, index] { emit optionClicked(static_cast<int>(index)); });
        m_buttons.push_back(button);
    }
    // Each button keeps room for its lift around it; the gap between drawn options stays `spacing`.
    const int gap = std::max(0, spacing - 2 * room());
    if (kind == SelectableOptionButton::Kind::formatCard) {
        // The format cards stay one row, whatever the width.
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(gap);
        for (SelectableOptionButton* button : m_buttons)
            layout->addWidget(button);
        layout->addStretch();
    } else {
        // Pills wrap onto a second line where the window is too narrow for all of them, rather than being cut.
        auto* layout = new WrappingRowLayout(gap, gap, this);
        layout->setContentsMargins(0, 0, 0, 0);
        for (SelectableOptionButton* button : m_buttons)
            layout->addWidget(button);
    }
}

void OptionButtonRow::setSelectedIndex(int index)
{
    for (std::size_t position = 0; position < m_buttons.size(); ++position)
        m_buttons[position]->setSelected(static_cast<int>(position) == index);
    // Each option tells its own checked state; the group tells its new choice.
    if (index >= 0 && index < static_cast<int>(m_buttons.size()))
        announceNewChoice(*this);
}
