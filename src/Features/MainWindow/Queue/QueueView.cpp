#include "Features/MainWindow/Queue/QueueView.h"

#include "Features/MainWindow/PageWidgets.h"
#include "Features/MainWindow/Queue/QueueRowView.h"
#include "Models/ConversionSettingsStore.h"
#include "UI/Colors.h"
#include "UI/DividerLine.h"
#include "UI/SymbolView.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <unordered_set>

namespace {

constexpr int pagePadding = 28;

QWidget* makeEmptyState()
{
    auto* empty = new QWidget;
    empty->setObjectName("emptyState");
    auto* layout = new QVBoxLayout(empty);
    layout->setSpacing(16);
    layout->addStretch();
    auto* symbol = new SymbolView("tray", 48, Colors::secondary(empty->palette()));
    layout->addWidget(symbol, 0, Qt::AlignHCenter);
    layout->addWidget(makeLabel(QObject::tr("Queue is Empty"), TextStyle::title3, QFont::DemiBold), 0,
                      Qt::AlignHCenter);
    QLabel* hint = makeLabel(
        QObject::tr("Drop files onto the panel (tray icon or Super+Shift+C) or tap 'Customize...' to add items to the queue."),
        TextStyle::subheadline, QFont::Normal, Foreground::secondary);
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    hint->setContentsMargins(40, 0, 40, 0);
    layout->addWidget(hint);
    layout->addStretch();
    return empty;
}

} // namespace

QueueView::QueueView(MainWindowServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_processAll(makeButton(tr("Process All"), "play.fill", ButtonProminence::prominent, TextStyle::body,
                              QFont::Normal, QMargins(10, 6, 10, 6)))
    , m_clearQueue(makeButton(tr("Clear Queue"), QString(), ButtonProminence::bordered, TextStyle::body, QFont::Normal,
                              QMargins(10, 6, 10, 6)))
    , m_content(new QStackedWidget)
    , m_emptyState(makeEmptyState())
    , m_list(new QScrollArea)
{
    setObjectName("queuePage");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(pagePadding, pagePadding, pagePadding, 0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    // At the window's narrowest the buttons leave less room than the title needs: the texts wrap rather than
    // being cut. They take the room the buttons leave, so they wrap only where they must.
    for (QLabel* text : {makeLabel(tr("Conversion Queue & History"), TextStyle::title, QFont::Bold),
                         makeLabel(tr("Manage active conversions and inspect storage savings."),
                                   TextStyle::subheadline, QFont::Normal, Foreground::secondary)}) {
        text->setWordWrap(true);
        titles->addWidget(text);
    }
    header->addLayout(titles, 1);
    m_processAll->setObjectName("processAllButton");
    m_clearQueue->setObjectName("clearQueueButton");
    header->addWidget(m_processAll);
    header->addWidget(m_clearQueue);
    layout->addLayout(header);

    layout->addWidget(new DividerLine(0.12));

    auto* rows = new QWidget;
    m_rowsLayout = new QVBoxLayout(rows);
    const QMargins room = shadowRoom(Style::queueRowHovered);
    // Rows keep room for their shadows; the page's padding and gaps are measured to the rows' edges. The scroll
    // bar, always shown, takes its width from the right padding, so the rows end where the header's buttons do.
    const int scrollBarWidth = m_list->verticalScrollBar()->sizeHint().width();
    m_rowsLayout->setContentsMargins(pagePadding - room.left(), 0,
                                     std::max(0, pagePadding - room.right() - scrollBarWidth), pagePadding);
    m_rowsLayout->setSpacing(std::max(0, 10 - room.top() - room.bottom()));
    m_rowsLayout->addStretch();
    m_list->setWidget(rows);
    m_list->setWidgetResizable(true);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_list->viewport()->setAutoFillBackground(false);
    rows->setAutoFillBackground(false);
    m_content->addWidget(m_emptyState);
    m_content->addWidget(m_list);
    layout->addWidget(m_content, 1);

    MainWindowBatch batch = m_services.batch;
    connect(m_processAll, &QPushButton::clicked, this, [batch]() mutable { batch.processQueue(); });
    ConversionSettingsStore& store = m_services.store;
    connect(m_clearQueue, &QPushButton::clicked, this, [&store] { store.setQueueItems({}); });
    connect(&store, &ConversionSettingsStore::queueItemsChanged, this, &QueueView::followQueue);
    followQueue();
}

bool QueueView::isShowingEmptyState() const
{
    return m_content->currentWidget() == m_emptyState;
}

std::vector<QueueRowView*> QueueView::rows() const
{
    std::vector<QueueRowView*> ordered;
    for (int index = 0; index < m_rowsLayout->count(); ++index) {
        if (auto* row = qobject_cast<QueueRowView*>(m_rowsLayout->itemAt(index)->widget()))
            ordered.push_back(row);
    }
    return ordered;
}

void QueueView::followQueue()
{
    const std::vector<QueueItem>& items = m_services.store.queueItems();
    const bool empty = items.empty();
    m_processAll->setVisible(!empty);
    m_clearQueue->setVisible(!empty);
    m_content->setCurrentWidget(empty ? m_emptyState : static_cast<QWidget*>(m_list));

    std::unordered_set<Uuid> present;
    for (const QueueItem& item : items)
        present.insert(item.id);
    for (auto entry = m_rows.begin(); entry != m_rows.end();) {
        if (present.count(entry->first)) {
            ++entry;
            continue;
        }
        // Removed later, not at once: the change may come from a click inside the row.
        m_rowsLayout->removeWidget(entry->second);
        entry->second->hide();
        entry->second->deleteLater();
        entry = m_rows.erase(entry);
    }
    // Place the rows in list order; a row whose item is new is made, the others follow their item's new state.
    for (std::size_t index = 0; index < items.size(); ++index) {
        const QueueItem& item = items[index];
        QueueRowView*& row = m_rows[item.id];
        if (!row)
            row = new QueueRowView(item, m_services.reveal, m_services.thumbnails);
        else
            row->setItem(item);
        if (m_rowsLayout->indexOf(row) != static_cast<int>(index)) {
            m_rowsLayout->removeWidget(row);
            m_rowsLayout->insertWidget(static_cast<int>(index), row);
        }
    }
}
