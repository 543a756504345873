#include "Features/MainWindow/Presets/SavedPresetsCard.h"

#include "Features/MainWindow/PageWidgets.h"
#include "Models/ConversionSettingsStore.h"
#include "UI/Colors.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int rowSpacing = 12;
constexpr int columnSpacing = 8;

// The grid asks for one column's width at the least: the card re-flows its rows into as many columns as fit
// whenever it is resized, so the widest arrangement never holds the page wider than the window.
class PresetGrid : public QWidget {
public:
    using QWidget::QWidget;

    QSize minimumSizeHint() const override
    {
        return QSize(SavedPresetsCard::minimumColumnWidth, QWidget::minimumSizeHint().height());
    }
};

QWidget* presetRow(ConversionSettingsStore& store, const ConversionPreset& preset)
{
    LiquidGlassCardWidget* row = makePaddedCard(Style::savedPresetRow, Style::rowCardPadding);
    row->setObjectName("presetRow");
    auto* layout = new QHBoxLayout;
    static_cast<QVBoxLayout*>(row->layout())->addLayout(layout);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    // The name exactly as stored, blanks included.
    QLabel* name = makeLabel(QString::fromStdString(preset.name), TextStyle::subheadline, QFont::Bold);
    name->setObjectName("presetName");
    name->setTextFormat(Qt::PlainText);
    texts->addWidget(name);
    QLabel* summary = makeLabel(QString::fromUtf8(rawValue(preset.outputFormat)) + QString::fromUtf8(" \u2022 ")
                                    + QString::fromUtf8(rawValue(preset.targetPreset)),
                                TextStyle::caption, QFont::Normal, Foreground::secondary);
    summary->setObjectName("presetSummary");
    texts->addWidget(summary);
    layout->addLayout(texts);
    layout->addStretch();

    auto* apply = new QToolButton;
    apply->setObjectName("applyPreset");
    apply->setToolTip(SavedPresetsCard::tr("Apply Preset"));
    apply->setAccessibleName(SavedPresetsCard::tr("Apply Preset"));
    apply->setAutoRaise(true);
    apply->setCursor(Qt::PointingHandCursor);
    apply->setStyleSheet("QToolButton { border: none; background: transparent; }");
    const double size = Style::title3Size;
    apply->setIcon(QIcon(symbolPixmap("checkmark.circle.fill", size, Colors::accent(row->palette()),
                                      row->devicePixelRatioF())));
    apply->setIconSize(QSize(static_cast<int>(size * 1.25), static_cast<int>(size * 1.25)));
    QObject::connect(apply, &QToolButton::clicked, row, [&store, preset] { store.applyPreset(preset); });
    layout->addWidget(apply);
    return row;
}

} // namespace

SavedPresetsCard::SavedPresetsCard(ConversionSettingsStore& store, QWidget* parent)
    : QWidget(parent), m_store(store), m_grid(new PresetGrid), m_gridLayout(new QGridLayout(m_grid))
{
    setObjectName("savedPresets");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The rows' room for their shadows reaches into the card's padding; the title and the empty text are inset by
    // it, so that they line up with the rows' edges.
    const QMargins room = shadowRoom(Style::savedPresetRow);
    const int edge = edgeRoom();
    layout->setSpacing(std::max(0, 12 - room.top()));
    QWidget* title = makeTitleRow("bookmark.fill", Colors::accent(palette()), tr("Saved Presets"), 6);
    title->layout()->setContentsMargins(edge, edge, edge, 0);
    layout->addWidget(title);
    m_emptyText = makeLabel(tr("No saved custom presets yet. Use 'Save Preset' above to create quick shortcuts."),
                            TextStyle::subheadline, QFont::Normal, Foreground::secondary);
    m_emptyText->setWordWrap(true);
    m_emptyText->setContentsMargins(edge, 4 + room.top(), edge, 4 + edge);
    layout->addWidget(m_emptyText);
    m_gridLayout->setContentsMargins(0, 0, 0, 0);
    m_gridLayout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->addWidget(m_grid);

    connect(&m_store, &ConversionSettingsStore::savedPresetsChanged, this, &SavedPresetsCard::rebuildRows);
    rebuildRows();
}

void SavedPresetsCard::rebuildRows()
{
    // Rows go later, not at once: the change may come from a click inside one of them.
    for (QWidget* row : m_rows) {
        m_gridLayout->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    m_rows.clear();
    for (const ConversionPreset& preset : m_store.savedPresets())
        m_rows.push_back(presetRow(m_store, preset));
    const bool empty = m_rows.empty();
    m_emptyText->setVisible(empty);
    m_grid->setVisible(!empty);
    m_columns = 0;
    placeRows();
}

int SavedPresetsCard::edgeRoom()
{
    return shadowRoom(Style::savedPresetRow).left();
}

int SavedPresetsCard::columnsFor(int width) const
{
    return std::max(1, (width + columnSpacing) / (minimumColumnWidth + columnSpacing));
}

void SavedPresetsCard::placeRows()
{
    const int columns = columnsFor(contentsRect().width());
    if (columns == m_columns)
        return;
    m_columns = columns;
    for (QWidget* row : m_rows)
        m_gridLayout->removeWidget(row);
    // The rows keep room for their shadows; the visible gaps stay at the grid's spacing.
    const QMargins room = shadowRoom(Style::savedPresetRow);
    m_gridLayout->setHorizontalSpacing(std::max(0, columnSpacing - room.left() - room.right()));
    m_gridLayout->setVerticalSpacing(std::max(0, rowSpacing - room.top() - room.bottom()));
    for (int column = 0; column < m_gridLayout->columnCount(); ++column)
        m_gridLayout->setColumnStretch(column, 0);
    for (int column = 0; column < columns; ++column)
        m_gridLayout->setColumnStretch(column, 1);
    for (std::size_t index = 0; index < m_rows.size(); ++index)
        m_gridLayout->addWidget(m_rows[index], static_cast<int>(index) / columns, static_cast<int>(index) % columns);
}

void SavedPresetsCard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeRows();
}
