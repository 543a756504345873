#pragma once

#include "Models/Uuid.h"

#include <QAbstractScrollArea>
#include <QHash>

#include <functional>
#include <unordered_map>
#include <vector>

class QueueListModel;
class QueueRowView;
struct QueueItem;

// A scrolling list of queue rows that makes row widgets only for the rows in view and drops them as they leave it,
// so a queue of thousands of items costs only its visible rows. Heights come from one measuring row and are kept
// per kind of row and width; rows keep their identity (and preview) while their item stays in view.
class QueueListView : public QAbstractScrollArea {
    Q_OBJECT

public:
    using RowFactory = std::function<QueueRowView*(const QueueItem&)>;

    QueueListView(QueueListModel& model, RowFactory makeRow, QWidget* parent = nullptr);

    // Room around the rows: left and right of every row, and below the last one.
    void setRowMargins(int left, int right, int bottom);
    // The gap between two rows.
    void setRowGap(int gap);

    // The rows made now, those in view, in list order.
    std::vector<QueueRowView*> rows() const;
    // Scrolls so that the row is in view.
    void scrollToRow(int row);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void relayout();
    void placeRows();
    void updateRow(int row);
    int measuredHeight(const QueueItem& item);
    int rowWidth() const;

    QueueListModel& m_model;
    RowFactory m_makeRow;
    QueueRowView* m_measure = nullptr;
    int m_left = 0;
    int m_right = 0;
    int m_bottom = 0;
    int m_gap = 0;
    // Each row's top in the content and its height, and the content's height.
    std::vector<int> m_tops;
    std::vector<int> m_rowHeights;
    int m_contentHeight = 0;
    // Heights by kind of row, for the width they were measured at.
    QHash<QString, int> m_heights;
    int m_measuredWidth = -1;
    std::unordered_map<Uuid, QueueRowView*> m_rows;
};
