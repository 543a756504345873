#pragma once

#include <QWidget>

class ConversionSettingsStore;
class OptionButtonRow;
class SegmentedControl;
class QLabel;
class QLineEdit;
class PercentSlider;

// The compression card: a segmented choice of mode, then either the size targets (pills, and a field for a
// manual size while "Manual" is chosen) or the quality slider with its percentage. Every change goes straight
// into the store, and the card follows the store's changes.
class SizeModeView : public QWidget {
    Q_OBJECT

public:
    explicit SizeModeView(ConversionSettingsStore& store, QWidget* parent = nullptr);

    SegmentedControl* modeControl() const { return m_modeControl; }
    // How far the pills' room for their lift reaches past them; the card's padding is reduced by it.
    int edgeRoom() const;
    OptionButtonRow* pillRow() const { return m_pills; }
    QWidget* sizeSection() const { return m_sizeSection; }
    QWidget* manualRow() const { return m_manualRow; }
    QLineEdit* manualField() const { return m_manualField; }
    QWidget* qualitySection() const { return m_qualitySection; }
    PercentSlider* qualitySlider() const { return m_slider; }
    QLabel* qualityPercent() const { return m_percent; }

    // Slider positions are twentieths: 2 (10%) to 20 (100%) in steps of 5%.
    static constexpr int sliderMinimum = 2;
    static constexpr int sliderMaximum = 20;
    static constexpr double sliderStep = 0.05;

private:
    SegmentedControl* buildModeControl();
    QWidget* buildSizeSection();
    QWidget* buildQualitySection();
    void followMode();
    void followTargetPreset();
    void followQuality();
    // Shows or hides the manual row; the field is seeded with the store's figure each time the row comes on screen.
    void updateManualRow();

    ConversionSettingsStore& m_store;
    SegmentedControl* m_modeControl = nullptr;
    QWidget* m_sizeSection = nullptr;
    OptionButtonRow* m_pills = nullptr;
    QWidget* m_manualRow = nullptr;
    QLineEdit* m_manualField = nullptr;
    QWidget* m_qualitySection = nullptr;
    PercentSlider* m_slider = nullptr;
    QLabel* m_percent = nullptr;
    bool m_manualRowShown = false;
};
