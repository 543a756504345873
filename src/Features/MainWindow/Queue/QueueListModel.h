#pragma once

#include "Models/QueueItem.h"

#include <QAbstractListModel>

#include <vector>

// The queue as a list model: one row per item, in the store's order (newest first). It follows the store's list
// with the smallest change it can announce, so a view keeps what it shows: items changed in place are changed
// rows, new items at the front are inserted rows, anything else is a new list.
class QueueListModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit QueueListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // The item's file name for the display role.
    QVariant data(const QModelIndex& index, int role) const override;

    const QueueItem& item(int row) const { return m_items[static_cast<std::size_t>(row)]; }

    void setItems(const std::vector<QueueItem>& items);

private:
    // Changes the rows whose item differs from the one at the same place; the ids must match throughout.
    void changeRowsInPlace(const std::vector<QueueItem>& items, std::size_t firstRow);

    std::vector<QueueItem> m_items;
};
