#pragma once

#include <QScrollArea>

class ConversionSettingsStore;
class FormatPickerView;
class QPushButton;
class ResizeOptionsView;
class SavedPresetsCard;
class SavePresetDialog;
class SizeModeView;

// The "Presets" page: the three settings cards bound to the store, the saved presets with one-click apply, and
// "Save Preset", which names the current settings as a new preset. The page keeps only the alert's state.
class PresetsView : public QScrollArea {
    Q_OBJECT

public:
    explicit PresetsView(ConversionSettingsStore& store, QWidget* parent = nullptr);

    QPushButton* savePresetButton() const { return m_savePresetButton; }
    FormatPickerView* formatPicker() const { return m_formatPicker; }
    SizeModeView* sizeMode() const { return m_sizeMode; }
    ResizeOptionsView* resizeOptions() const { return m_resizeOptions; }
    SavedPresetsCard* savedPresets() const { return m_savedPresets; }

    // The save alert while it is shown, else null.
    SavePresetDialog* savePresetDialog() const;
    bool isShowingSavePresetAlert() const;
    const QString& newPresetName() const { return m_newPresetName; }

    // "Save Preset": opens the alert with an empty name.
    void openSavePresetAlert();

private:
    // "Save": a name that is blank once trimmed saves nothing; any other is stored exactly as typed.
    void savePreset();

    ConversionSettingsStore& m_store;
    QPushButton* m_savePresetButton;
    FormatPickerView* m_formatPicker;
    SizeModeView* m_sizeMode;
    ResizeOptionsView* m_resizeOptions;
    SavedPresetsCard* m_savedPresets;
    SavePresetDialog* m_dialog = nullptr;
    QString m_newPresetName;
};
