#include "UI/SegmentedControl.h"

#include "UI/AccessibleViews.h"
#include "UI/Colors.h"
#include "UI/FocusRing.h"
#include "UI/ShapePaths.h"
#include "UI/SoftShadow.h"
#include "UI/Style.h"
#include "UI/TextStyle.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace {

constexpr int controlHeight = 24;
constexpr double outerRadius = 7;
constexpr double innerInset = 2;
constexpr double trackOpacity = 0.07;
// The chosen segment's thumb: white on light palettes, a veil of white on dark ones.
constexpr double lightThumbOpacity = 1.0;
constexpr double darkThumbOpacity = 0.22;
constexpr double thumbOpacityStep = 0.02;
constexpr int labelPadding = 12;

QFont segmentFont(bool chosen)
{
    return textStyleFont(TextStyle::subheadline, chosen ? QFont::DemiBold : QFont::Medium);
}

QColor trackColour(const QPalette& colors)
{
    return Colors::withOpacity(Colors::primary(colors), trackOpacity);
}

// The track as seen over the window, which it tints towards the text colour.
QColor trackOverWindow(const QPalette& colors)
{
    return Colors::over(trackColour(colors), colors.color(QPalette::Window));
}

// The secondary text colour is made readable on the window; an unchosen label lies on the track, so it is made
// readable on that.
QColor unchosenLabelColour(const QPalette& colors)
{
    return Colors::withContrast(Colors::secondary(colors), trackOverWindow(colors), Style::readableTextContrast);
}

struct ChosenLook {
    QColor thumb;
    QColor label;
};

// The chosen segment's thumb and label: the text colour made readable on the thumb. A dark palette's veil lightens
// the track, and light text may not read on it even turned white; the veil then thins until it does.
ChosenLook chosenLook(const QPalette& colors)
{
    const double opacity = Colors::isDark(colors) ? darkThumbOpacity : lightThumbOpacity;
    for (int step = 0;; ++step) {
        const QColor thumb = Colors::white(std::max(0.0, opacity - step * thumbOpacityStep));
        const QColor seen = Colors::over(thumb, trackOverWindow(colors));
        const QColor label = Colors::withContrast(Colors::primary(colors), seen, Style::readableTextContrast);
        if (thumb.alpha() == 0 || Colors::contrastRatio(label, seen) >= Style::readableTextContrast)
            return {thumb, label};
    }
}

} // namespace

SegmentedControl::SegmentedControl(const QStringList& labels, QWidget* parent)
    : QWidget(parent)
    , m_labels(labels)
{
    setFocusPolicy(Qt::StrongFocus);
    FocusRing::track(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(controlHeight);
    installAccessibleViews();
}

void SegmentedControl::setCurrentIndex(int index)
{
    if (index < 0 || index >= m_labels.size() || index == m_currentIndex)
        return;
    const int previous = m_currentIndex;
    const int previousFocus = m_focusIndex;
    m_currentIndex = index;
    m_focusIndex = index;
    update();
    announceChoice(*this, previous, index);
    // The focus moves with the choice, as it does between radio buttons.
    announceSegmentFocus(*this, previousFocus, index);
}

QRect SegmentedControl::segmentRect(int index) const
{
    if (m_labels.isEmpty())
        return {};
    const int left = width() * index / static_cast<int>(m_labels.size());
    const int right = width() * (index + 1) / static_cast<int>(m_labels.size());
    return QRect(left, 0, right - left, height());
}

QSize SegmentedControl::sizeHint() const
{
    const QFontMetrics metrics(segmentFont(true));
    int widest = 0;
    for (const QString& label : m_labels)
        widest = std::max(widest, metrics.horizontalAdvance(label));
    return QSize((widest + 2 * labelPadding) * static_cast<int>(m_labels.size()), controlHeight);
}

QSize SegmentedControl::minimumSizeHint() const
{
    return QSize(static_cast<int>(m_labels.size()) * 2 * labelPadding, controlHeight);
}

void SegmentedControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colors = palette();
    const QRectF track = QRectF(rect());
    painter.fillPath(continuousRoundedRect(track, outerRadius), trackColour(colors));

    const ChosenLook chosenColours = chosenLook(colors);
    for (int index = 0; index < m_labels.size(); ++index) {
        const QRectF segment = QRectF(segmentRect(index));
        const bool chosen = index == m_currentIndex;
        if (chosen) {
            const QRectF thumb = segment.adjusted(innerInset, innerInset, -innerInset, -innerInset);
            const QPainterPath thumbShape = continuousRoundedRect(thumb, outerRadius - innerInset);
            paintSoftShadow(&painter, thumbShape, Colors::black(0.15), 2, QPointF(0, 0.5));
            painter.fillPath(thumbShape, chosenColours.thumb);
        }
        painter.setFont(segmentFont(chosen));
        painter.setPen(chosen ? chosenColours.label : unchosenLabelColour(colors));
        const QString text = painter.fontMetrics().elidedText(m_labels[index], Qt::ElideRight,
                                                              static_cast<int>(segment.width()) - labelPadding);
        painter.drawText(segment, Qt::AlignCenter, text);
    }
    // The ring goes round the whole control, or round the one segment that holds the focus without being chosen.
    const QPainterPath focusOutline = m_focusIndex == m_currentIndex
        ? continuousRoundedRect(track, outerRadius)
        : continuousRoundedRect(QRectF(segmentRect(m_focusIndex)), outerRadius);
    FocusRing::paint(&painter, this, focusOutline);
}

void SegmentedControl::mousePressEvent(QMouseEvent* event)
{
    for (int index = 0; index < m_labels.size(); ++index) {
        if (segmentRect(index).contains(event->position().toPoint())) {
            choose(index);
            return;
        }
    }
}

void SegmentedControl::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Left)
        choose(m_focusIndex - 1);
    else if (event->key() == Qt::Key_Right)
        choose(m_focusIndex + 1);
    else if (event->key() == Qt::Key_Space)
        choose(m_focusIndex);
    else
        QWidget::keyPressEvent(event);
}

void SegmentedControl::focusInEvent(QFocusEvent* event)
{
    // Tab and Shift+Tab enter on the chosen segment, as they enter a group of radio buttons on the checked one.
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
        m_focusIndex = m_currentIndex;
    QWidget::focusInEvent(event);
    // Once this handler returns, the focus change is announced on the whole control; the segment's announcement
    // follows it, so that assistive technology ends on the segment.
    QMetaObject::invokeMethod(
        this, [this] { announceSegmentFocus(*this, m_focusIndex, m_focusIndex); }, Qt::QueuedConnection);
}

void SegmentedControl::focusSegment(int index)
{
    if (index < 0 || index >= m_labels.size())
        return;
    const int previous = m_focusIndex;
    m_focusIndex = index;
    update();
    if (hasFocus())
        announceSegmentFocus(*this, previous, index);
    else
        setFocus(Qt::OtherFocusReason);
}

void SegmentedControl::choose(int index)
{
    if (index < 0 || index >= m_labels.size())
        return;
    setCurrentIndex(index);
    emit activated(index);
}
