/*
 * Builds the scrolling presets page and runs its save alert. The four cards are handed the same
 * settings store at construction, so the page passes no values between them. The alert is created
 * on first use and then kept. Its text field feeds m_newPresetName through textChanged, and its
 * saveRequested signal ends in savePreset, which reads that member rather than the signal's
 * argument.
 */
#include "Features/MainWindow/Presets/PresetsView.h"

#include "Features/MainWindow/PageWidgets.h"
#include "Features/MainWindow/Presets/FormatPickerView.h"
#include "Features/MainWindow/Presets/ResizeOptionsView.h"
#include "Features/MainWindow/Presets/SavePresetDialog.h"
#include "Features/MainWindow/Presets/SavedPresetsCard.h"
#include "Features/MainWindow/Presets/SizeModeView.h"
#include "Models/ConversionSettingsStore.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int pagePadding = 28;
constexpr int sectionSpacing = 24;

// contentRoom is the margin the content already keeps within itself. Taking it off the padding
// leaves the drawn content, not its widget, at pageCardPadding from the card's edge.
QWidget* settingsCard(QWidget* content, int contentRoom = 0)
{
    LiquidGlassCardWidget* card = makePaddedCard(Style::presetsSettingsCard, Style::pageCardPadding - contentRoom);
    card->layout()->addWidget(content);
    return card;
}

} // namespace

PresetsView::PresetsView(ConversionSettingsStore& store, QWidget* parent)
    : QScrollArea(parent)
    , m_store(store)
    , m_savePresetButton(makeButton(tr("Save Preset"), "plus.circle.fill", ButtonProminence::prominent,
                                    TextStyle::subheadline, QFont::DemiBold, QMargins(10, 5, 10, 5)))
    , m_formatPicker(new FormatPickerView(store))
    , m_sizeMode(new SizeModeView(store))
    , m_resizeOptions(new ResizeOptionsView(store))
    , m_savedPresets(new SavedPresetsCard(store))
{
    setObjectName("presetsPage");
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setAutoFillBackground(false);

    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    const QMargins room = shadowRoom(Style::presetsSettingsCard);
    // Cards keep room for their shadows; padding and gaps are measured to the cards' edges.
    layout->setContentsMargins(pagePadding - room.left(), pagePadding, pagePadding - room.right(), pagePadding);
    // Each gap also holds the upper card's bottom room and the lower card's top room. With 4 above
    // and 8 below, the layout adds 12, and 8 + 12 + 4 gives the visible 24.
    layout->setSpacing(sectionSpacing - room.top() - room.bottom());

    auto* header = new QHBoxLayout;
    header->setContentsMargins(room.left(), 0, room.right(), 0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(makeLabel(tr("Conversion Presets & Settings"), TextStyle::title2, QFont::Bold));
    titles->addWidget(makeLabel(tr("Configure format, target file size limits, and resolution scale."),
                                TextStyle::subheadline, QFont::Normal, Foreground::secondary));
    header->addLayout(titles);
    header->addStretch();
    m_savePresetButton->setObjectName("savePresetButton");
    header->addWidget(m_savePresetButton);
    layout->addLayout(header);

    layout->addWidget(settingsCard(m_formatPicker, m_formatPicker->edgeRoom()));
    layout->addWidget(settingsCard(m_sizeMode, m_sizeMode->edgeRoom()));
    layout->addWidget(settingsCard(m_resizeOptions, m_resizeOptions->edgeRoom()));
    layout->addWidget(settingsCard(m_savedPresets, SavedPresetsCard::edgeRoom()));
    layout->addStretch();
    setWidget(content);

    connect(m_savePresetButton, &QPushButton::clicked, this, &PresetsView::openSavePresetAlert);
}

SavePresetDialog* PresetsView::savePresetDialog() const
{
    return isShowingSavePresetAlert() ? m_dialog : nullptr;
}

bool PresetsView::isShowingSavePresetAlert() const
{
    // The dialog outlives its closing, so a set pointer alone doesn't mean that the alert is on
    // show.
    return m_dialog && m_dialog->isVisible();
}

void PresetsView::openSavePresetAlert()
{
    m_newPresetName.clear();
    if (!m_dialog) {
        m_dialog = new SavePresetDialog(this);
        connect(m_dialog->nameField(), &QLineEdit::textChanged, this, [this](const QString& text) { m_newPresetName = text; });
        connect(m_dialog, &SavePresetDialog::saveRequested, this, &PresetsView::savePreset);
    }
    // A reused dialog still holds the name typed last time, so the field is reset along with the
    // member.
    m_dialog->nameField()->setText(m_newPresetName);
    m_dialog->open();
    m_dialog->nameField()->setFocus();
}

void PresetsView::savePreset()
{
    // Trimming serves only this test. The dialog accepts itself after its signal, so a blank name
    // still closes the alert.
    if (m_newPresetName.trimmed().isEmpty())
        return;
    m_store.addPreset(m_newPresetName);
}
