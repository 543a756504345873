#include "Features/MainWindow/Queue/QueueListView.h"

#include "Features/MainWindow/Queue/QueueListModel.h"
#include "Features/MainWindow/Queue/QueueRowView.h"

#include <QScrollBar>

#include <algorithm>
#include <unordered_set>

namespace {

constexpr int scrollStep = 20;

// Rows of one kind have one height for a width. The kind holds what can wrap or add a line: the badge of the
// settings the item was queued with, a failure's message, the badge of a missed target, the line of a reduced pixel
// size. A queue's items share a few of these, so a few rows are measured for thousands.
QString heightKind(const QueueItem& item)
{
    QString kind = QString::fromUtf8(rawValue(item.appliedFormat)) + QString::number(item.appliedTargetKB);
    if (const auto* failed = item.status.asFailed())
        return kind + QStringLiteral(" failed: ") + QString::fromStdString(failed->errorMessage);
    if (item.status.asCompleted()) {
        kind += QStringLiteral(" completed");
        if (item.isOverTarget())
            kind += QStringLiteral(" over ") + QString::number(*item.conversionTargetKB);
        return item.reducedPixelSize ? kind + QStringLiteral(" reduced") : kind;
    }
    return kind + (item.status.asProcessing() ? QStringLiteral(" processing") : QStringLiteral(" queued"));
}

} // namespace

QueueListView::QueueListView(QueueListModel& model, RowFactory makeRow, QWidget* parent)
    : QAbstractScrollArea(parent), m_model(model), m_makeRow(std::move(makeRow))
{
    verticalScrollBar()->setSingleStep(scrollStep);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(&m_model, &QAbstractItemModel::modelReset, this, &QueueListView::relayout);
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &QueueListView::relayout);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &QueueListView::relayout);
    connect(&m_model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& first, const QModelIndex& last) {
                for (int row = first.row(); row <= last.row(); ++row)
                    updateRow(row);
            });
    relayout();
}

void QueueListView::setRowMargins(int left, int right, int bottom)
{
    m_left = left;
    m_right = right;
    m_bottom = bottom;
    relayout();
}

void QueueListView::setRowGap(int gap)
{
    m_gap = gap;
    relayout();
}

std::vector<QueueRowView*> QueueListView::rows() const
{
    std::vector<QueueRowView*> made;
    for (const auto& [id, row] : m_rows)
        made.push_back(row);
    std::sort(made.begin(), made.end(), [](const QueueRowView* a, const QueueRowView* b) { return a->y() < b->y(); });
    return made;
}

void QueueListView::scrollToRow(int row)
{
    if (row < 0 || row >= static_cast<int>(m_tops.size()))
        return;
    const int top = m_tops[static_cast<std::size_t>(row)];
    const int bottom = top + m_rowHeights[static_cast<std::size_t>(row)];
    QScrollBar* bar = verticalScrollBar();
    if (top < bar->value())
        bar->setValue(top);
    else if (bottom > bar->value() + viewport()->height())
        bar->setValue(bottom - viewport()->height());
}

void QueueListView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void QueueListView::scrollContentsBy(int, int)
{
    placeRows();
}

int QueueListView::rowWidth() const
{
    return std::max(0, viewport()->width() - m_left - m_right);
}

int QueueListView::measuredHeight(const QueueItem& item)
{
    if (rowWidth() != m_measuredWidth) {
        m_heights.clear();
        m_measuredWidth = rowWidth();
    }
    const QString kind = heightKind(item);
    if (const auto known = m_heights.constFind(kind); known != m_heights.constEnd())
        return *known;
    if (!m_measure) {
        // Never shown: it only lays itself out for the heights.
        m_measure = m_makeRow(item);
        m_measure->setParent(this);
        m_measure->hide();
    } else {
        m_measure->setItem(item);
    }
    // Not the minimum size's height: for a row that wraps, that is its height at its narrowest, with a failure's
    // message broken onto many lines, and rows would be drawn taller than their content.
    const int height = m_measure->hasHeightForWidth() ? m_measure->heightForWidth(m_measuredWidth)
                                                      : m_measure->sizeHint().height();
    m_heights.insert(kind, height);
    return height;
}

void QueueListView::relayout()
{
    const int count = m_model.rowCount();
    m_tops.resize(static_cast<std::size_t>(count));
    m_rowHeights.resize(static_cast<std::size_t>(count));
    int top = 0;
    for (std::size_t row = 0; row < m_tops.size(); ++row) {
        m_tops[row] = top;
        m_rowHeights[row] = measuredHeight(m_model.item(static_cast<int>(row)));
        top += m_rowHeights[row] + (row + 1 < m_tops.size() ? m_gap : 0);
    }
    m_contentHeight = top + (count > 0 ? m_bottom : 0);
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    // Changing the range may move the value, which places the rows; they are placed below in any case.
    const QSignalBlocker quiet(bar);
    bar->setRange(0, std::max(0, m_contentHeight - viewport()->height()));
    placeRows();
}

void QueueListView::updateRow(int row)
{
    const QueueItem& item = m_model.item(row);
    // A row whose height changes moves every row below it.
    if (measuredHeight(item) != m_rowHeights[static_cast<std::size_t>(row)]) {
        relayout();
        return;
    }
    if (const auto made = m_rows.find(item.id); made != m_rows.end())
        made->second->setItem(item);
}

void QueueListView::placeRows()
{
    const int scrolled = verticalScrollBar()->value();
    const int from = scrolled;
    const int to = scrolled + viewport()->height();
    // The first row whose bottom reaches into view: the one before the first that starts below `from`.
    auto first = std::upper_bound(m_tops.begin(), m_tops.end(), from);
    if (first != m_tops.begin())
        --first;

    std::unordered_set<Uuid> wanted;
    for (auto top = first; top != m_tops.end() && *top < to; ++top) {
        const int row = static_cast<int>(top - m_tops.begin());
        const QueueItem& item = m_model.item(row);
        wanted.insert(item.id);
        QueueRowView*& made = m_rows[item.id];
        if (!made) {
            made = m_makeRow(item);
            made->setParent(viewport());
        } else if (!(made->item() == item)) {
            made->setItem(item);
        }
        made->setGeometry(m_left, *top - scrolled, rowWidth(), m_rowHeights[static_cast<std::size_t>(row)]);
        made->show();
    }
    for (auto entry = m_rows.begin(); entry != m_rows.end();) {
        if (wanted.count(entry->first)) {
            ++entry;
            continue;
        }
        // Removed later, not at once: the change may come from a click inside the row.
        entry->second->hide();
        entry->second->deleteLater();
        entry = m_rows.erase(entry);
    }
}
