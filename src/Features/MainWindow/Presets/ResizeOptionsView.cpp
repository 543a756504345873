/*
 * Binds a row of pills to the store's dimension scale in both directions. A click writes the scale
 * at the pill's index to the store, and the store's change signal moves the selection, so a click
 * doesn't select a pill directly.
 */
#include "Features/MainWindow/Presets/ResizeOptionsView.h"

#include "Features/MainWindow/PageWidgets.h"
#include "Features/MainWindow/Presets/OptionButtonRow.h"
#include "Models/ConversionSettingsStore.h"
#include "UI/Colors.h"

#include <QVBoxLayout>

ResizeOptionsView::ResizeOptionsView(ConversionSettingsStore& store, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_row(new OptionButtonRow(SelectableOptionButton::Kind::pill, optionsOf<DimensionScale>(),
                                QMargins(16, 9, 16, 9), 10))
{
    setObjectName("resizeOptions");
    m_row->setAccessibleName(tr("Max Dimension & Scaling"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The pills' room for their lift reaches into the card's padding; the title is inset by it so both line up.
    const int room = edgeRoom();
    // The room is capped at 5, half the pill spacing of 10; there the layout adds 7, and 7 + 5
    // keeps 12 above the drawn pills.
    layout->setSpacing(std::max(0, 12 - room));
    QWidget* title = makeTitleRow("aspectratio.fill", Colors::accent(palette()), tr("Max Dimension & Scaling"), 6);
    title->layout()->setContentsMargins(room, room, room, 0);
    layout->addWidget(title);
    layout->addWidget(m_row);

    auto follow = [this] { m_row->setSelectedIndex(optionIndex(m_store.dimensionScale())); };
    connect(m_row, &OptionButtonRow::optionClicked, this,
            [this](int index) { m_store.setDimensionScale(allCases<DimensionScale>()[index]); });
    connect(&m_store, &ConversionSettingsStore::dimensionScaleChanged, this, follow);
    // The signal tells only of later changes, so the current scale is drawn once here.
    follow();
}

int ResizeOptionsView::edgeRoom() const
{
    return m_row->room();
}
