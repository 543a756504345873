#pragma once

#include "Features/MainWindow/Presets/SelectableOptionButton.h"
#include "Models/ConversionOptions.h"

#include <QWidget>

#include <algorithm>
#include <vector>

// A row of selectable options of which one is drawn selected. The options' room for their lift fills the gaps
// between them and lies outside the first and last option, so owners can inset the rest of their content by room(). The row keeps no selection of its own: its owner
// sets it from the store and writes every click straight back.
class OptionButtonRow : public QWidget {
    Q_OBJECT

public:
    struct Option {
        QString title;
        QString subtitle;
    };

    OptionButtonRow(SelectableOptionButton::Kind kind, const std::vector<Option>& options, QMargins padding,
                    int spacing, QWidget* parent = nullptr);

    void setSelectedIndex(int index);
    const std::vector<SelectableOptionButton*>& buttons() const { return m_buttons; }
    int room() const { return m_buttons.empty() ? 0 : m_buttons.front()->room(); }

signals:
    // A click on the option at `index`, also on the one already selected.
    void optionClicked(int index);

private:
    std::vector<SelectableOptionButton*> m_buttons;
};

// The position of `option` in its enumeration's list of cases.
template <typename OptionType>
int optionIndex(OptionType option)
{
    const auto cases = allCases<OptionType>();
    return static_cast<int>(std::find(cases.begin(), cases.end(), option) - cases.begin());
}

// One option per case of the enumeration, titled by its text.
template <typename OptionType>
std::vector<OptionButtonRow::Option> optionsOf()
{
    std::vector<OptionButtonRow::Option> options;
    for (OptionType option : allCases<OptionType>())
        options.push_back({QString::fromUtf8(rawValue(option)), QString()});
    return options;
}
