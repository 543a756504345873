#include "Features/MainWindow/Queue/QueueView.h"

#include "Features/MainWindow/PageWidgets.h"
#include "Features/MainWindow/Queue/QueueListModel.h"
#include "Features/MainWindow/Queue/QueueListView.h"
#include "Features/MainWindow/Queue/QueueRowView.h"
#include "Models/ConversionSettingsStore.h"
#include "UI/Colors.h"
#include "UI/DividerLine.h"
#include "UI/SymbolView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include <malloc.h>

namespace {

constexpr int pagePadding = 28;
// From this many items on, clearing the queue gives the freed memory back to the system.
constexpr std::size_t longQueue = 1000;

QWidget* makeEmptyState()
{
    auto* empty = new QWidget;
    empty->setObjectName("emptyState");
    auto* layout = new QVBoxLayout(empty);
    layout->setSpacing(16);
    layout->addStretch();
    auto* symbol = new SymbolView("tray", 48, Colors::secondary);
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

// What the page says while items of the queue have failed.
QString failureLineText(std::size_t failedItems)
{
    if (failedItems == 1)
        return QObject::tr("1 file could not be converted. Its row says why.");
    return QObject::tr("%1 files could not be converted. Their rows say why.").arg(failedItems);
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
    , m_model(new QueueListModel(this))
{
    m_list = new QueueListView(*m_model, [this](const QueueItem& item) {
        return new QueueRowView(item, m_services.reveal, m_services.thumbnails);
    });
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

    m_failureRow = new QWidget;
    auto* failure = new QHBoxLayout(m_failureRow);
    failure->setContentsMargins(pagePadding, 0, pagePadding, 0);
    failure->setSpacing(6);
    failure->addWidget(new SymbolView("exclamationmark.triangle.fill", 14, Colors::systemOrange));
    m_failureLine = makeLabel(QString(), TextStyle::subheadline, QFont::Medium);
    m_failureLine->setObjectName("failureLine");
    m_failureLine->setWordWrap(true);
    failure->addWidget(m_failureLine, 1);
    layout->addWidget(m_failureRow);

    layout->addWidget(new DividerLine(0.12));

    const QMargins room = shadowRoom(Style::queueRowHovered);
    // Rows keep room for their shadows; the page's padding and gaps are measured to the rows' edges. The scroll
    // bar, always shown, takes its width from the right padding, so the rows end where the header's buttons do.
    const int scrollBarWidth = m_list->verticalScrollBar()->sizeHint().width();
    m_list->setRowMargins(pagePadding - room.left(), std::max(0, pagePadding - room.right() - scrollBarWidth),
                          pagePadding);
    m_list->setRowGap(std::max(0, 10 - room.top() - room.bottom()));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_list->viewport()->setAutoFillBackground(false);
    m_content->addWidget(m_emptyState);
    m_content->addWidget(m_list);
    layout->addWidget(m_content, 1);

    MainWindowBatch batch = m_services.batch;
    connect(m_processAll, &QPushButton::clicked, this, [batch]() mutable { batch.processQueue(); });
    ConversionSettingsStore& store = m_services.store;
    connect(m_clearQueue, &QPushButton::clicked, this, [this, &store] {
        const bool wasLong = store.queueItems().size() >= longQueue;
        store.setQueueItems({});
        // The allocator keeps what a long queue freed for later use; the process would stay at its peak. Given
        // back once the rows, which go on a later turn, have gone too.
        if (wasLong)
            QTimer::singleShot(0, this, [] { malloc_trim(0); });
    });
    connect(&store, &ConversionSettingsStore::queueItemsChanged, this, &QueueView::followQueue);
    followQueue();
}

bool QueueView::isShowingEmptyState() const
{
    return m_content->currentWidget() == m_emptyState;
}

std::vector<QueueRowView*> QueueView::rows() const
{
    return m_list->rows();
}

void QueueView::followQueue()
{
    const std::vector<QueueItem>& items = m_services.store.queueItems();
    const bool empty = items.empty();
    m_processAll->setVisible(!empty);
    m_clearQueue->setVisible(!empty);
    m_content->setCurrentWidget(empty ? m_emptyState : static_cast<QWidget*>(m_list));
    m_model->setItems(items);
    const auto failed = static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const QueueItem& item) { return item.status.asFailed(); }));
    m_failureLine->setText(failureLineText(failed));
    m_failureRow->setVisible(failed > 0);
}
