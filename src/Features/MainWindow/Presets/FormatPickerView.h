#pragma once

#include <QWidget>

class ConversionSettingsStore;
class OptionButtonRow;

// The output-format card: one format card per output format; the store's format is the one drawn selected.
class FormatPickerView : public QWidget {
    Q_OBJECT

public:
    explicit FormatPickerView(ConversionSettingsStore& store, QWidget* parent = nullptr);

    OptionButtonRow* buttonRow() const { return m_row; }
    // How far the format cards' room reaches beyond the picker's content: its card insets it by that much less.
    int edgeRoom() const;

private:
    ConversionSettingsStore& m_store;
    OptionButtonRow* m_row;
};
