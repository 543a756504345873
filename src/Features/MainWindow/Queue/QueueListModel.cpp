/*
 * Turns each complete queue list into model signals by comparing ids. If the old list forms the
 * tail of the new one, the extra front rows are inserted and the rest updated in place; a removal
 * or reordering resets the model.
 */
#include "Features/MainWindow/Queue/QueueListModel.h"

#include <algorithm>

QueueListModel::QueueListModel(QObject* parent) : QAbstractListModel(parent) {}

int QueueListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QVariant QueueListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole)
        return {};
    return QString::fromStdString(item(index.row()).filename());
}

void QueueListModel::setItems(const std::vector<QueueItem>& items)
{
    // With 3 old and 5 new items, added is 2 and old row 0 is compared with new row 2. For a
    // shorter list the size test below fails first, so std::equal never reads past its end.
    const std::size_t added = items.size() >= m_items.size() ? items.size() - m_items.size() : 0;
    const bool sameIdsAfterAdded = items.size() >= m_items.size()
        && std::equal(m_items.begin(), m_items.end(), items.begin() + static_cast<std::ptrdiff_t>(added),
                      [](const QueueItem& old, const QueueItem& now) { return old.id == now.id; });
    if (!sameIdsAfterAdded) {
        beginResetModel();
        // A fresh vector, so the old list's memory goes with it (an emptied queue keeps none).
        m_items = std::vector<QueueItem>(items);
        endResetModel();
        return;
    }
    if (added > 0) {
        beginInsertRows(QModelIndex(), 0, static_cast<int>(added) - 1);
        m_items.insert(m_items.begin(), items.begin(), items.begin() + static_cast<std::ptrdiff_t>(added));
        endInsertRows();
    }
    // Must follow the insertion, which gives both lists the same length and row numbers.
    changeRowsInPlace(items, added);
}

void QueueListModel::changeRowsInPlace(const std::vector<QueueItem>& items, std::size_t firstRow)
{
    for (std::size_t row = firstRow; row < items.size(); ++row) {
        if (m_items[row] == items[row])
            continue;
        m_items[row] = items[row];
        const QModelIndex changed = index(static_cast<int>(row));
        emit dataChanged(changed, changed);
    }
}
