#pragma once

#include "Features/MainWindow/MainWindowServices.h"

#include <QWidget>

#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;
class QueueListModel;
class QueueListView;
class QueueRowView;

// The "Queue" page: every queue item, newest first, one row each, with "Process All" (converts every item
// still queued, on the main-window batch) and "Clear Queue" (empties the list). While items have failed, a line
// above the rows says how many. The list is a model of the
// store's queue shown by a view that makes rows only for the items in view, so a long queue opens at once; a row
// keeps its preview while its item stays in view and moves through its states.
class QueueView : public QWidget {
    Q_OBJECT

public:
    explicit QueueView(MainWindowServices services, QWidget* parent = nullptr);

    QPushButton* processAllButton() const { return m_processAll; }
    QPushButton* clearQueueButton() const { return m_clearQueue; }
    bool isShowingEmptyState() const;
    // The rows made now, those in view, in list order.
    std::vector<QueueRowView*> rows() const;
    QueueListView* list() const { return m_list; }

private:
    void followQueue();

    MainWindowServices m_services;
    QPushButton* m_processAll;
    QPushButton* m_clearQueue;
    QStackedWidget* m_content;
    QWidget* m_emptyState;
    // Says how many items of the queue failed, while any has.
    QWidget* m_failureRow;
    QLabel* m_failureLine;
    QueueListModel* m_model;
    QueueListView* m_list;
};
