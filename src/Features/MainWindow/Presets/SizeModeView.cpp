/*
 * Builds the compression card once and then keeps it in step with the settings store. The
 * controls' handlers write to the store, and the store's change signals run the follow methods,
 * which set the controls and pick the visible section. The manual field differs: it writes on each
 * readable edit but takes the store's number only when its row appears. The build order matters,
 * because the margins depend on the pills and the follow methods use widgets from all the build
 * methods.
 */
#include "Features/MainWindow/Presets/SizeModeView.h"

#include "Features/MainWindow/PageWidgets.h"
#include "Features/MainWindow/Presets/ManualSizeText.h"
#include "Features/MainWindow/Presets/OptionButtonRow.h"
#include "Features/MainWindow/Presets/PercentSlider.h"
#include "Models/ConversionSettingsStore.h"
#include "UI/Colors.h"
#include "UI/SegmentedControl.h"
#include "UI/ShapePaths.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace {

constexpr int modeControlMaximumWidth = 380;
constexpr int sliderMaximumWidth = 420;
constexpr int manualFieldWidth = 110;

// The manual row's backing: the ultra-thin material in a rounded rectangle with a faint white edge.
class ManualRowFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A 1-wide pen is centred on the path, so the half-pixel inset keeps the whole stroke
        // inside the widget: at width 100 the path runs from 0.5 to 99.5 and the stroke from 0 to
        // 100.
        const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QPainterPath shape = continuousRoundedRect(bounds, 10);
        paintMaterial(&painter, shape, Material::ultraThin, palette());
        painter.setPen(QPen(Colors::white(0.2), 1));
        painter.drawPath(shape);
    }
};

// The nearest slider position for a quality; out-of-range and non-finite values rest at an end.
int sliderPosition(double quality)
{
    // NaN passes through std::clamp unchanged, and converting it to int is undefined, so it is
    // caught first.
    if (std::isnan(quality))
        return SizeModeView::sliderMinimum;
    // For example, 0.82 / 0.05 is about 16.4 and gives position 16, while 0.03 gives 1 and is then
    // raised to 2.
    const double position = std::round(quality / SizeModeView::sliderStep);
    // Clamping comes before the conversion because an infinite or huge double does not fit an int.
    return static_cast<int>(std::clamp(position, double(SizeModeView::sliderMinimum), double(SizeModeView::sliderMaximum)));
}

} // namespace

SizeModeView::SizeModeView(ConversionSettingsStore& store, QWidget* parent) : QWidget(parent), m_store(store)
{
    setObjectName("sizeMode");
    // The pills' room for their lift reaches into the card's padding; everything else is inset by it, so that the
    // pills' edges line up with the rest.
    QWidget* sizeSection = buildSizeSection();
    // Valid only now that buildSizeSection() has made m_pills, which edgeRoom() reads; this is why
    // that section is built before the title that stands above it.
    const int room = edgeRoom();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    QWidget* title =
        makeTitleRow("slider.horizontal.3", Colors::accent(palette()), tr("Compression Mode & Target Size"), 6);
    title->layout()->setContentsMargins(room, room, room, 0);
    layout->addWidget(title);
    auto* modeRow = new QHBoxLayout;
    modeRow->setContentsMargins(room, 0, room, 0);
    // The control grows with the card up to its widest and stays at the leading edge.
    modeRow->addWidget(buildModeControl(), 1);
    modeRow->addStretch(0);
    layout->addLayout(modeRow);
    layout->addWidget(sizeSection);
    QWidget* qualitySection = buildQualitySection();
    // Replaces the zero margins the build method set. The size section needs no such step, since
    // it insets its own heading and manual row and lets the pills run to the edge.
    qualitySection->layout()->setContentsMargins(room, 0, room, room);
    layout->addWidget(qualitySection);

    connect(&m_store, &ConversionSettingsStore::compressionModeChanged, this, &SizeModeView::followMode);
    connect(&m_store, &ConversionSettingsStore::targetPresetChanged, this, &SizeModeView::followTargetPreset);
    connect(&m_store, &ConversionSettingsStore::qualityFactorChanged, this, &SizeModeView::followQuality);
    // The signals report later changes only, so the present state is applied once by hand. By now
    // every widget these methods touch exists.
    followMode();
    followTargetPreset();
    followQuality();
}

SegmentedControl* SizeModeView::buildModeControl()
{
    QStringList labels;
    // Segments are added in allCases order, so the index reported on activation can be looked up
    // in the same list to get the mode back.
    for (CompressionMode mode : allCases<CompressionMode>())
        labels << QString::fromUtf8(rawValue(mode));
    m_modeControl = new SegmentedControl(labels);
    m_modeControl->setObjectName("modeControl");
    m_modeControl->setAccessibleName(tr("Mode"));
    m_modeControl->setMaximumWidth(modeControlMaximumWidth);
    connect(m_modeControl, &SegmentedControl::activated, this,
            [this](int index) { m_store.setCompressionMode(allCases<CompressionMode>()[index]); });
    return m_modeControl;
}

QWidget* SizeModeView::buildSizeSection()
{
    m_sizeSection = new QWidget;
    m_sizeSection->setObjectName("sizeSection");
    auto* layout = new QVBoxLayout(m_sizeSection);
    m_pills = new OptionButtonRow(SelectableOptionButton::Kind::pill, optionsOf<TargetKBPreset>(),
                                  QMargins(14, 8, 14, 8), 8);
    m_pills->setAccessibleName(tr("Target File Size Limit"));
    // Needs m_pills, so it cannot move above the row's creation. The room is taken off the spacing
    // below: a room of 4 leaves 8 of the 12, and one above 12 leaves 0.
    const int room = edgeRoom();
    layout->setContentsMargins(0, 0, 0, 0);
    // The pills' room above and below them is part of the gaps.
    layout->setSpacing(std::max(0, 12 - room));
    QLabel* heading
        = makeLabel(tr("Target File Size Limit:"), TextStyle::subheadline, QFont::Medium, Foreground::secondary);
    heading->setContentsMargins(room, 0, room, 0);
    layout->addWidget(heading);

    connect(m_pills, &OptionButtonRow::optionClicked, this,
            [this](int index) { m_store.setTargetPreset(allCases<TargetKBPreset>()[index]); });
    layout->addWidget(m_pills);

    m_manualRow = new ManualRowFrame;
    m_manualRow->setObjectName("manualRow");
    auto* row = new QHBoxLayout(m_manualRow);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    row->addWidget(makeLabel(tr("Manual Limit:"), TextStyle::subheadline, QFont::DemiBold));
    m_manualField = new QLineEdit;
    m_manualField->setPlaceholderText(tr("Target KB"));
    m_manualField->setFont(textStyleFont(TextStyle::body, QFont::Medium));
    m_manualField->setFixedWidth(manualFieldWidth);
    row->addWidget(m_manualField);
    row->addWidget(makeLabel(tr("KB"), TextStyle::subheadline, QFont::DemiBold, Foreground::secondary));
    // Every edit that reads as a whole number goes to the store; anything else is left as typed.
    connect(m_manualField, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Text that does not parse leaves the last number in the store, so field and store may
        // differ during typing. Seeding the field in updateManualRow() also passes through here.
        if (const std::optional<int64_t> kilobytes = parseManualKilobytes(text))
            m_store.setCustomTargetKB(*kilobytes);
    });
    auto* rowHolder = new QHBoxLayout;
    rowHolder->setContentsMargins(room, 0, room, room);
    rowHolder->addWidget(m_manualRow);
    rowHolder->addStretch();
    layout->addLayout(rowHolder);
    return m_sizeSection;
}

QWidget* SizeModeView::buildQualitySection()
{
    m_qualitySection = new QWidget;
    m_qualitySection->setObjectName("qualitySection");
    auto* layout = new QVBoxLayout(m_qualitySection);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* header = new QWidget;
    // The same cap as the slider's, so on a wide card the percentage stays above the slider's end
    // instead of drifting to the card's edge.
    header->setMaximumWidth(sliderMaximumWidth);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->addWidget(makeLabel(tr("Quality Level:"), TextStyle::subheadline, QFont::Medium, Foreground::secondary));
    headerLayout->addStretch();
    m_percent = makeLabel(QString(), TextStyle::subheadline, QFont::Bold, Foreground::accent);
    headerLayout->addWidget(m_percent);
    layout->addWidget(header);

    // One position in whole percent: 0.05 * 100 gives 5. Rounding guards against a product
    // slightly under the whole number, which a plain cast would cut to 4.
    m_slider = new PercentSlider(static_cast<int>(std::lround(sliderStep * 100)));
    m_slider->setAccessibleName(tr("Quality Level"));
    // Set before valueChanged is connected: raising the minimum can move the slider's initial
    // value, and that must not be written to the store as a chosen quality.
    m_slider->setRange(sliderMinimum, sliderMaximum);
    m_slider->setSingleStep(1);
    m_slider->setPageStep(1);
    m_slider->setMaximumWidth(sliderMaximumWidth);
    // With 0.82 stored the slider rests at 16, so a report of 16 writes nothing, while a move to
    // 17 stores 17 / 20 = 0.85.
    connect(m_slider, &QSlider::valueChanged, this, [this](int position) {
        // Only a move of the slider itself writes; showing a stored quality that sits between steps must not
        // round it.
        if (sliderPosition(m_store.qualityFactor()) != position)
            m_store.setQualityFactor(position / double(sliderMaximum));
    });
    layout->addWidget(m_slider);
    return m_qualitySection;
}

// Must not be called before buildSizeSection() has set m_pills.
int SizeModeView::edgeRoom() const
{
    return m_pills->room();
}

void SizeModeView::followMode()
{
    const CompressionMode mode = m_store.compressionMode();
    m_modeControl->setCurrentIndex(optionIndex(mode));
    // At most one section shows, as each is tied to a single mode.
    m_sizeSection->setVisible(mode == CompressionMode::targetKB);
    m_qualitySection->setVisible(mode == CompressionMode::quality);
    updateManualRow();
}

void SizeModeView::followTargetPreset()
{
    m_pills->setSelectedIndex(optionIndex(m_store.targetPreset()));
    updateManualRow();
}

void SizeModeView::followQuality()
{
    // The leading :: is needed because the member qualityPercent() hides the free function. The
    // text comes from the stored quality, not from the slider's rounded position.
    const int64_t percent = ::qualityPercent(m_store.qualityFactor());
    m_percent->setText(percentText(percent));
    m_slider->setShownPercent(percent);
    // Silences valueChanged until the method returns, so showing the store's value does not run
    // the handler that writes to it.
    const QSignalBlocker quiet(m_slider);
    m_slider->setValue(sliderPosition(m_store.qualityFactor()));
}

void SizeModeView::updateManualRow()
{
    // The mode counts too, so leaving target size mode and coming back with the manual preset
    // still chosen seeds the field afresh.
    const bool show = m_store.compressionMode() == CompressionMode::targetKB
        && m_store.targetPreset() == TargetKBPreset::manual;
    m_manualRow->setVisible(show);
    // Seeded when the row comes on screen, not while it stays: a preset applied meanwhile leaves the text alone.
    if (show && !m_manualRowShown)
        m_manualField->setText(manualKilobytesText(m_store.customTargetKB()));
    // Kept as a flag because isVisible() is also false while a parent is hidden, which would seed
    // the field again and overwrite typed text.
    m_manualRowShown = show;
}
