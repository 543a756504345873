#pragma once

#include <QWidget>

class ConversionSettingsStore;
class OptionButtonRow;

// The resize card: one pill per dimension cap; the store's cap is the one drawn selected.
class ResizeOptionsView : public QWidget {
    Q_OBJECT

public:
    explicit ResizeOptionsView(ConversionSettingsStore& store, QWidget* parent = nullptr);

    OptionButtonRow* pillRow() const { return m_row; }
    // How far the pills' room for their lift reaches past them; the card's padding is reduced by it.
    int edgeRoom() const;

private:
    ConversionSettingsStore& m_store;
    OptionButtonRow* m_row;
};
