/*
 * Offers the output formats as a row of cards tied to the store's selected format. A click only
 * writes to the store; the highlight moves when the store's signal runs `follow`, so changes made
 * elsewhere take the same path.
 */
#include "Features/MainWindow/Presets/FormatPickerView.h"

#include "Features/MainWindow/PageWidgets.h"
#include "Features/MainWindow/Presets/OptionButtonRow.h"
#include "Models/ConversionSettingsStore.h"
#include "UI/Colors.h"

#include <QVBoxLayout>

namespace {

std::vector<OptionButtonRow::Option> formatOptions()
{
    std::vector<OptionButtonRow::Option> options;
    // The cards stand in allCases order, which the click handler relies on to turn an index back
    // into a format.
    for (OutputFormat format : allCases<OutputFormat>())
        options.push_back({QString::fromUtf8(rawValue(format)), "." + QString::fromUtf8(fileExtension(format))});
    return options;
}

} // namespace

FormatPickerView::FormatPickerView(ConversionSettingsStore& store, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_row(new OptionButtonRow(SelectableOptionButton::Kind::formatCard, formatOptions(), QMargins(), 12))
{
    setObjectName("formatPicker");
    m_row->setAccessibleName(tr("Output Format"));
    auto* layout = new QVBoxLayout(this);
    // The cards' room reaches into the card's padding; the title is inset by it so both line up.
    const int room = edgeRoom();
    layout->setContentsMargins(0, 0, 0, 0);
    // The cards' own room counts toward the 12-pixel gap: a room of 8 leaves a spacing of 4. The
    // floor of 0 matters because Qt reads a negative spacing as the style's default.
    layout->setSpacing(std::max(0, 12 - room));
    QWidget* title = makeTitleRow("square.stack.3d.up.fill", Colors::accent(palette()), tr("Output Format"), 6);
    title->layout()->setContentsMargins(room, room, room, 0);
    layout->addWidget(title);
    layout->addWidget(m_row);

    auto follow = [this] { m_row->setSelectedIndex(optionIndex(m_store.selectedFormat())); };
    connect(m_row, &OptionButtonRow::optionClicked, this,
            [this](int index) { m_store.setSelectedFormat(allCases<OutputFormat>()[index]); });
    connect(&m_store, &ConversionSettingsStore::selectedFormatChanged, this, follow);
    // Draws the initial selection, since the signal fires only later.
    follow();
}

int FormatPickerView::edgeRoom() const
{
    return m_row->room();
}
