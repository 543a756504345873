/*
 * Lays items out from left to right at their preferred sizes and starts a new line when the next
 * one does not fit. arrange() does the work for both heightForWidth(), which only measures, and
 * setGeometry(), which also places the items, so the two cannot disagree on where lines break.
 * Items that report themselves empty, such as hidden widgets, take neither room nor spacing.
 */
#include "UI/WrappingRowLayout.h"

#include <QWidget>

#include <algorithm>

WrappingRowLayout::WrappingRowLayout(int horizontalSpacing, int lineSpacing, QWidget* parent)
    : QLayout(parent)
    , m_horizontalSpacing(horizontalSpacing)
    , m_lineSpacing(lineSpacing)
{
}

WrappingRowLayout::~WrappingRowLayout()
{
    // The layout owns its items until takeAt() hands one over to the caller.
    qDeleteAll(m_items);
}

void WrappingRowLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
}

int WrappingRowLayout::count() const
{
    return static_cast<int>(m_items.size());
}

QLayoutItem* WrappingRowLayout::itemAt(int index) const
{
    // Qt walks a layout by raising the index until it gets null, so an index past the end is a
    // normal call.
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem* WrappingRowLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

Qt::Orientations WrappingRowLayout::expandingDirections() const
{
    return {};
}

bool WrappingRowLayout::hasHeightForWidth() const
{
    return true;
}

int WrappingRowLayout::heightForWidth(int width) const
{
    // Only the width affects the result; the zero height is not read.
    return arrange(QRect(0, 0, width, 0), Placement::measure);
}

// The preferred size is everything on a single line, as wide as that takes.
QSize WrappingRowLayout::sizeHint() const
{
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize size = item->sizeHint();
        width += (width > 0 ? m_horizontalSpacing : 0) + size.width();
        height = std::max(height, size.height());
    }
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), height + margins.top() + margins.bottom());
}

QSize WrappingRowLayout::minimumSize() const
{
    QSize widest;
    for (const QLayoutItem* item : m_items) {
        // Items are never squeezed below their preferred size, so the widest one sets the
        // narrowest useful width.
        if (!item->isEmpty())
            widest = widest.expandedTo(item->sizeHint());
    }
    const QMargins margins = contentsMargins();
    return widest + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void WrappingRowLayout::setGeometry(const QRect& rect)
{
    // The base class records the rectangle that geometry() returns.
    QLayout::setGeometry(rect);
    arrange(rect, Placement::apply);
}

int WrappingRowLayout::arrange(const QRect& rect, Placement placement) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    // Break the items into lines first, so that each line can centre its items on its own height.
    QList<QList<QLayoutItem*>> lines(1);
    int lineWidth = 0;
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty())
            continue;
        const int width = item->sizeHint().width();
        // With width 100 and spacing 8, items of 40, 40 and 30 break before the third: 88 + 8 + 30
        // is 126. An item wider than the area still goes on an empty line, so no empty line is
        // left before it.
        if (!lines.last().isEmpty() && lineWidth + m_horizontalSpacing + width > area.width()) {
            lines.append(QList<QLayoutItem*>());
            lineWidth = 0;
        }
        lineWidth += (lines.last().isEmpty() ? 0 : m_horizontalSpacing) + width;
        lines.last().append(item);
    }

    int y = area.top();
    for (const QList<QLayoutItem*>& line : lines) {
        if (line.isEmpty())
            continue;
        int lineHeight = 0;
        for (const QLayoutItem* item : line)
            lineHeight = std::max(lineHeight, item->sizeHint().height());
        if (placement == Placement::apply) {
            int x = area.left();
            for (QLayoutItem* item : line) {
                const QSize size = item->sizeHint();
                // Half the spare height goes above the item: 20 high in a line of 30 starts 5
                // lower.
                item->setGeometry(QRect(QPoint(x, y + (lineHeight - size.height()) / 2), size));
                x += size.width() + m_horizontalSpacing;
            }
        }
        y += lineHeight + m_lineSpacing;
    }
    // Takes off the spacing added after the last line: lines of 30 and 20 with spacing 8 move y by
    // 66 but use 58. With nothing to show, only the margins count.
    const int used = y > area.top() ? y - m_lineSpacing - area.top() : 0;
    const QMargins margins = contentsMargins();
    return used + margins.top() + margins.bottom();
}
