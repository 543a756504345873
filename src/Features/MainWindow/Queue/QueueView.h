#pragma once

#include "Features/MainWindow/MainWindowServices.h"
#include "Models/Uuid.h"

#include <QWidget>

#include <unordered_map>

class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QueueRowView;

// The "Queue" page: every queue item, newest first, one row each, with "Process All" (converts every item
// still queued, on the main-window batch) and "Clear Queue" (empties the list). Rows are kept by item id across
// the store's changes, so a row keeps its preview while its item moves through its states.
class QueueView : public QWidget {
    Q_OBJECT

public:
    explicit QueueView(MainWindowServices services, QWidget* parent = nullptr);

    QPushButton* processAllButton() const { return m_processAll; }
    QPushButton* clearQueueButton() const { return m_clearQueue; }
    bool isShowingEmptyState() const;
    // The rows in list order.
    std::vector<QueueRowView*> rows() const;

private:
    void followQueue();

    MainWindowServices m_services;
    QPushButton* m_processAll;
    QPushButton* m_clearQueue;
    QStackedWidget* m_content;
    QWidget* m_emptyState;
    QScrollArea* m_list;
    QVBoxLayout* m_rowsLayout;
    std::unordered_map<Uuid, QueueRowView*> m_rows;
};
