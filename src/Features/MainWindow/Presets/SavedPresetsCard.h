#pragma once

#include <QWidget>

#include <vector>

class ConversionSettingsStore;
class QGridLayout;
class QLabel;

// The saved-presets card: the store's presets in list order, in as many columns of at least 200 points as fit,
// each row with a one-click apply button. Follows every change of the store's list.
class SavedPresetsCard : public QWidget {
    Q_OBJECT

public:
    explicit SavedPresetsCard(ConversionSettingsStore& store, QWidget* parent = nullptr);

    // The rows on show, in list order.
    const std::vector<QWidget*>& rows() const { return m_rows; }
    QLabel* emptyText() const { return m_emptyText; }
    int columnCount() const { return m_columns; }

    static constexpr int minimumColumnWidth = 200;
    // How far the rows' shadow room reaches past the rows on each side; the card's padding is reduced by it.
    static int edgeRoom();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuildRows();
    void placeRows();
    int columnsFor(int width) const;

    ConversionSettingsStore& m_store;
    QLabel* m_emptyText;
    QWidget* m_grid;
    QGridLayout* m_gridLayout;
    std::vector<QWidget*> m_rows;
    int m_columns = 0;
};
