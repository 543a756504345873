#include "Features/MainWindow/Presets/OptionButtonRow.h"

#include <QHBoxLayout>

OptionButtonRow::OptionButtonRow(SelectableOptionButton::Kind kind, const std::vector<Option>& options,
                                 QMargins padding, int spacing, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    for (std::size_t index = 0; index < options.size(); ++index) {
        auto* button =
            new SelectableOptionButton(kind, options[index].title, options[index].subtitle, padding, spacing / 2);
        connect(button, &QAbstractButton::clicked, this, [this, index] { emit optionClicked(static_cast<int>(index)); });
        m_buttons.push_back(button);
        layout->addWidget(button);
    }
    // Each button keeps room for its lift around it; the gap between drawn options stays `spacing`.
    const int room = m_buttons.empty() ? 0 : m_buttons.front()->room();
    layout->setSpacing(std::max(0, spacing - 2 * room));
    layout->addStretch();
}

void OptionButtonRow::setSelectedIndex(int index)
{
    for (std::size_t position = 0; position < m_buttons.size(); ++position)
        m_buttons[position]->setSelected(static_cast<int>(position) == index);
}
