/*
 * Sizes and draws a selectable option as a format card or a pill, and keeps its chosen state apart
 * from clicks. The owner answers a click by calling setSelected, which moves the drawn flag and
 * the checked state together. The constructor works out the room around the option once, and both
 * sizeHint and paintEvent rely on it. Hover events go to HoverScale, whose progress feeds back
 * into the painting.
 */
#include "Features/MainWindow/Presets/SelectableOptionButton.h"

#include "Features/MainWindow/Presets/OptionAccessibility.h"
#include "UI/Colors.h"
#include "UI/FocusRing.h"
#include "UI/HoverScale.h"
#include "UI/ShapePaths.h"
#include "UI/SoftShadow.h"
#include "UI/Style.h"
#include "UI/TextStyle.h"

#include <QFontMetrics>
#include <QPainter>

#include <cmath>

namespace {

constexpr int cardTitleSubtitleSpacing = 4;

// A card's title is bold in both states; a pill's weight changes with selection, which is why
// optionSize measures the bold one.
QFont titleFont(SelectableOptionButton::Kind kind, bool selected)
{
    if (kind == SelectableOptionButton::Kind::formatCard)
        return textStyleFont(TextStyle::subheadline, QFont::Bold);
    return textStyleFont(TextStyle::subheadline, selected ? QFont::Bold : QFont::Medium);
}

} // namespace

SelectableOptionButton::SelectableOptionButton(Kind kind, const QString& title, const QString& subtitle,
                                               QMargins padding, int maximumRoom, QWidget* parent)
    : QAbstractButton(parent)
    , m_kind(kind)
    , m_subtitle(subtitle)
    , m_padding(padding)
    , m_look(kind == Kind::formatCard ? SelectableOptionLook::formatCard() : SelectableOptionLook::pill())
    , m_hover(new HoverScale(this))
{
    setText(title);
    // Checkable so that assistive technology hears which option is chosen; the choice itself is the owner's, set
    // through setSelected, never by a click alone.
    setCheckable(true);
    installOptionAccessibility();
    setCursor(Qt::PointingHandCursor);
    FocusRing::track(this);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    // Room for the hover scale and, for shadowed options, the largest shadow. A shadow cut beyond two of its
    // standard deviations loses nothing visible, so the cap only trims the faint tail.
    const QSize size = optionSize();
    // Growth is taken from the longer side and halved, as it is shared by two sides. For the 82 by
    // 62 card, a scale of 1.05 would give 0.05 * 82 / 2 = 2.05, rounded up to 3 if no shadow is
    // added.
    const double growth = (Style::hoverScale - 1.0) * std::max(size.width(), size.height()) / 2.0;
    double room = growth;
    if (m_look.castsShadow) {
        const SelectableOptionLook::State hovered{false, true};
        room += softShadowReach(m_look.shadowRadius(hovered)) + m_look.shadowOffset(hovered);
    }
    m_room = std::min(static_cast<int>(std::ceil(room)), maximumRoom);
}

void SelectableOptionButton::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    // Set before setChecked, which emits toggled at once, so that a handler asking isSelected gets
    // the new state.
    m_selected = selected;
    setChecked(selected);
    update();
}

// QAbstractButton calls this on a click and would toggle a checkable button; left empty, it keeps
// the checked state from running ahead of m_selected.
void SelectableOptionButton::nextCheckState() {}

bool SelectableOptionButton::isHovered() const
{
    return m_hover->isHovered();
}

SelectableOptionLook::State SelectableOptionButton::lookState() const
{
    return {m_selected, m_hover->isHovered(), m_hover->progress()};
}

QSize SelectableOptionButton::optionSize() const
{
    if (m_kind == Kind::formatCard)
        return formatCardSize;
    // The bold title is the widest the text gets, so selection never changes the pill's size.
    const QFontMetrics metrics(titleFont(m_kind, true));
    return QSize(metrics.horizontalAdvance(text()) + m_padding.left() + m_padding.right(),
                 metrics.height() + m_padding.top() + m_padding.bottom());
}

QSize SelectableOptionButton::sizeHint() const
{
    // With the fixed size policy, layouts give the button this size: a card with a room of 5 takes
    // 92 by 72.
    return optionSize() + QSize(2 * m_room, 2 * m_room);
}

void SelectableOptionButton::enterEvent(QEnterEvent* event)
{
    m_hover->setHovered(true);
    QAbstractButton::enterEvent(event);
}

void SelectableOptionButton::leaveEvent(QEvent* event)
{
    m_hover->setHovered(false);
    QAbstractButton::leaveEvent(event);
}

void SelectableOptionButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF optionRect(QPointF(m_room, m_room), QSizeF(optionSize()));
    // Comes before any drawing, since a change to the painter affects only what is drawn after it.
    m_hover->apply(&painter, optionRect);

    const SelectableOptionLook::State state = lookState();
    m_look.paint(&painter, optionRect, palette(), state);
    FocusRing::paint(&painter, this, continuousRoundedRect(optionRect, m_look.cornerRadius));

    const QColor titleColor = m_look.textColor(palette(), state);
    const QFont title = titleFont(m_kind, m_selected);
    // A pill has one centred line and ends here, so a subtitle given to it is not drawn.
    if (m_kind == Kind::pill) {
        painter.setFont(title);
        painter.setPen(titleColor);
        painter.drawText(optionRect, Qt::AlignCenter, text());
        return;
    }
    const QFont subtitle = textStyleFont(TextStyle::caption2, QFont::Medium);
    const QFontMetricsF titleMetrics(title);
    const QFontMetricsF subtitleMetrics(subtitle);
    const double blockHeight = titleMetrics.height() + cardTitleSubtitleSpacing + subtitleMetrics.height();
    // Centres title, gap and subtitle as one block. With line heights of 16 and 12 the block is 32
    // high, which leaves (62 - 32) / 2 = 15 above it in a card.
    const double top = optionRect.top() + (optionRect.height() - blockHeight) / 2;
    painter.setFont(title);
    painter.setPen(titleColor);
    painter.drawText(QRectF(optionRect.left(), top, optionRect.width(), titleMetrics.height()), Qt::AlignCenter,
                     text());
    painter.setFont(subtitle);
    painter.setPen(m_look.secondaryTextColor(palette(), state));
    painter.drawText(QRectF(optionRect.left(), top + titleMetrics.height() + cardTitleSubtitleSpacing,
                            optionRect.width(), subtitleMetrics.height()),
                     Qt::AlignCenter, m_subtitle);
}
