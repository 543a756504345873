/*
 * Draws one queue item as a hover-reactive card and keeps its widgets in step with that item. The
 * constructor builds the fixed parts and ends in setItem, which later updates also go through; it
 * refreshes texts in place and calls rebuildStatus only when something the status column shows has
 * changed. The preview takes another path: showEvent sets a flag, the next paintEvent turns it
 * into a thumbnail request, and the answer lands in m_thumbnail, which the preview widget reads by
 * reference. The text getters read back from the widgets themselves, so they report what the row
 * displays rather than what the item holds.
 */
#include "Features/MainWindow/Queue/QueueRowView.h"

#include "Features/MainWindow/PageWidgets.h"
#include "Features/MainWindow/Queue/ByteCountText.h"
#include "Platform/Desktop/Thumbnailer.h"
#include "UI/Colors.h"
#include "UI/HoverScale.h"
#include "UI/LiquidGlassBadgeWidget.h"
#include "UI/ShapePaths.h"
#include "UI/SystemSymbols.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QTextDocument>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace {

constexpr int thumbnailSide = 48;
// Asked for in place of the 48 drawn: ThumbnailView fits whatever size comes back into its own
// square.
constexpr QSizeF thumbnailRequestSize{88, 88};
constexpr double hoveredRowScale = 1.01;

// The preview square: the source's image fitted and rounded, or the document symbol until one arrives.
class ThumbnailView : public QWidget {
public:
    // Keeps a reference, not a copy: the row assigns a new image to its own member and calls
    // update() here. The image passed in must therefore live as long as this widget paints, so a
    // temporary would not do.
    explicit ThumbnailView(const QImage& image) : m_image(image) { setFixedSize(thumbnailSide, thumbnailSide); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (m_image.isNull()) {
            const double side = Style::title2Size * 1.25;
            SystemSymbols::paint(&painter, "doc.fill", QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                                 Colors::secondary(palette()));
            return;
        }
        // Fits the whole image without cropping and centres it: an 88x44 image becomes 48x24 in
        // the 48 square, drawn from (0, 12).
        const QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        const QPainterPath frame = continuousRoundedRect(QRectF(rect()), 8);
        painter.setClipPath(frame);
        painter.drawImage(target, m_image);
        // The clip must go before the outline, or it would trim the stroke's edge. The outline's
        // radius of 7.5 is the frame's 8 less half the 1-wide pen, which keeps the two curves
        // parallel.
        painter.setClipping(false);
        painter.setPen(QPen(Colors::white(0.25), 1));
        painter.drawPath(continuousRoundedRect(insetForStroke(QRectF(rect()), 1), 7.5));
    }

private:
    const QImage& m_image;
};

// A small indeterminate progress indicator: an arc that turns while it is shown. Hidden, it does not animate, so
// rows out of view cost no timer.
class BusyIndicator : public QWidget {
public:
    BusyIndicator() : m_turn(new QVariantAnimation(this))
    {
        setObjectName("busyIndicator");
        setFixedSize(14, 14);
        m_turn->setStartValue(0.0);
        m_turn->setEndValue(360.0);
        m_turn->setDuration(900);
        // A loop count of -1 repeats without end, so only stop() in hideEvent ends the turning.
        m_turn->setLoopCount(-1);
        connect(m_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& angle) {
            m_angle = angle.toDouble();
            update();
        });
    }

    bool isTurning() const { return m_turn->state() == QAbstractAnimation::Running; }

protected:
    // Hiding the row also sends its visible children a hide event, so the indicator needs no word
    // from the row to stop or resume.
    void showEvent(QShowEvent*) override { m_turn->start(); }
    void hideEvent(QHideEvent*) override { m_turn->stop(); }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Colors::secondary(palette()), 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // The negated start makes the arc turn clockwise: at 90 degrees it starts at -1440, six
        // o'clock. The span of 4320 is three quarters of a circle, and the inset of 2 leaves room
        // for the pen's width.
        painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), static_cast<int>(-m_angle * 16), 270 * 16);
    }

private:
    QVariantAnimation* m_turn;
    double m_angle = 0;
};

// A one-line label that shortens its text in the middle when it does not fit, keeping the extension visible.
class MiddleElidedLabel : public QLabel {
public:
    // Ignoring the size hint breaks a loop: the shown text depends on the width, so the width must
    // not depend on the shown text.
    MiddleElidedLabel() { setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); }

    void setFullText(const QString& text)
    {
        m_fullText = text;
        // Tool tips read markup when they see it; a name is text, so it goes in escaped. Assistive technology
        // would read the tool tip's markup as the description, and the shortened text as the name: both get the
        // whole name as plain text.
        setToolTip(Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap));
        setAccessibleName(text);
        setAccessibleDescription(text);
        updateShownText();
    }
    const QString& fullText() const { return m_fullText; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        updateShownText();
    }

private:
    // Shortens from the full name each time, never from the text on show, so a label that grows
    // again gets its letters back. Before the first layout the width is provisional; resizeEvent
    // puts the result right.
    void updateShownText() { setText(fontMetrics().elidedText(m_fullText, Qt::ElideMiddle, width())); }

    QString m_fullText;
};

// A target of 500 gives the raw format value followed by " • <500KB".
QString appliedSettingsText(const QueueItem& item)
{
    return QString::fromUtf8(rawValue(item.appliedFormat)) + QString::fromUtf8(" \u2022 <")
        + QString::number(static_cast<qlonglong>(item.appliedTargetKB)) + "KB";
}

// The sizes before and after, when both are known. An output over its target is never shown as within it.
QString sizesLine(const QueueItem& item)
{
    // A size below 1 counts as unknown. One missing size empties the whole line, and setItem then
    // hides the label.
    if (item.originalSizeBytes < 1 || item.convertedSizeBytes < 1)
        return {};
    const ByteRounding converted = item.isOverTarget() ? ByteRounding::up : ByteRounding::down;
    return fileStyleByteCount(item.originalSizeBytes) + QString::fromUtf8(" \u2192 ")
        + fileStyleByteCount(item.convertedSizeBytes, converted);
}

// The pixel size a size target reduced the output to, on a line of its own so the sizes line keeps its room.
QString reductionLine(const QueueItem& item)
{
    if (const std::optional<PixelSize>& reduced = item.reducedPixelSize)
        return QObject::tr("Reduced to %1\u00d7%2 px").arg(reduced->width).arg(reduced->height);
    return {};
}

} // namespace

// The thumbnailer is held by reference and must outlive the row. m_item is already the given item
// when setItem runs at the end, so no comparison there finds a change; the null m_status is what
// makes the first status column get built.
QueueRowView::QueueRowView(const QueueItem& item, Reveal onReveal, Thumbnailer& thumbnails, QWidget* parent)
    : QWidget(parent)
    , m_item(item)
    , m_onReveal(std::move(onReveal))
    , m_thumbnails(thumbnails)
    , m_hover(new HoverScale(this, hoveredRowScale))
{
    setObjectName("queueRow");
    setAttribute(Qt::WA_Hover);
    // Room for the hovered shadow is kept at all times, so hovering never moves the row's content.
    const int padding = static_cast<int>(Style::rowCardPadding);
    // paintEvent takes the same shadow room off the row's rectangle to place the card, so the two
    // must stay equal for the padding to be measured from the card's edge.
    setContentsMargins(shadowRoom(Style::queueRowHovered) + QMargins(padding, padding, padding, padding));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    m_thumbnailView = new ThumbnailView(m_thumbnail);
    layout->addWidget(m_thumbnailView);

    // The name and its details keep together, centred in the row, also where a wrapped failure makes the row
    // taller than they are.
    auto* nameColumn = new QVBoxLayout;
    nameColumn->setSpacing(4);
    nameColumn->addStretch();
    auto* filename = new MiddleElidedLabel;
    filename->setFont(textStyleFont(TextStyle::subheadline, QFont::DemiBold));
    filename->setObjectName("filename");
    // Without this, a name such as "<b>x.png" could be taken for rich text and lose its first
    // characters.
    filename->setTextFormat(Qt::PlainText);
    // The label's ignored size hint would let the layout squeeze it to nothing; this is its floor.
    filename->setMinimumWidth(60);
    m_filename = filename;
    nameColumn->addWidget(m_filename);
    m_detailLine = new QHBoxLayout;
    m_detailLine->setSpacing(8);
    m_sizes = makeLabel(QString(), TextStyle::caption2, QFont::Medium, Foreground::secondary);
    // setItem later inserts the settings badge at index 0, giving the order badge, sizes, stretch.
    m_detailLine->addWidget(m_sizes);
    m_detailLine->addStretch();
    nameColumn->addLayout(m_detailLine);
    m_reduction = makeLabel(QString(), TextStyle::caption2, QFont::Medium, Foreground::secondary);
    nameColumn->addWidget(m_reduction);
    nameColumn->addStretch();
    layout->addLayout(nameColumn, 1);

    m_statusHolder = new QHBoxLayout;
    m_statusHolder->setSpacing(0);
    layout->addLayout(m_statusHolder);

    // Must come last: it writes to the labels and layouts made above.
    setItem(item);
}

// Does not ask for a new preview. An item with another source would keep the old picture at least
// until the row is next shown, so callers should pass successive states of the same item.
void QueueRowView::setItem(const QueueItem& item)
{
    // Compared before m_item is overwritten. These are the values rebuildStatus reads, so anything
    // new it displays must be added here too, or the column goes stale. Leaving an unchanged
    // column alone keeps its Reveal button and the turn of its indicator.
    const bool statusChanged = !m_status || item.status != m_item.status
        || item.savedPercentage() != m_item.savedPercentage() || item.isOverTarget() != m_item.isOverTarget()
        || item.conversionTargetKB != m_item.conversionTargetKB;
    m_item = item;
    static_cast<MiddleElidedLabel*>(m_filename)->setFullText(QString::fromStdString(m_item.filename()));
    const QString badge = appliedSettingsText(m_item);
    if (!m_appliedBadge) {
        m_appliedBadge = new LiquidGlassBadgeWidget(badge, "slider.horizontal.3", Colors::secondary);
        m_detailLine->insertWidget(0, m_appliedBadge);
    } else if (m_appliedBadge->badge().text != badge) {
        m_appliedBadge->setBadge(badge, "slider.horizontal.3", Colors::secondary);
    }
    m_sizes->setText(sizesLine(m_item));
    m_sizes->setVisible(!m_sizes->text().isEmpty());
    m_reduction->setText(reductionLine(m_item));
    m_reduction->setVisible(!m_reduction->text().isEmpty());
    if (statusChanged)
        rebuildStatus();
}

void QueueRowView::rebuildStatus()
{
    // Deleted at once, children included, so the holder never has two columns. On the first call
    // the pointer is null and delete does nothing.
    delete m_status;
    m_status = new QWidget;
    auto* layout = new QHBoxLayout(m_status);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // A completed item over its target gets the warning badge even if it saved 40%; otherwise a
    // saving of 37 reads "-37% saved", and one below 1 gets no badge, just the Reveal button.
    // Should no branch match, m_status is still an empty widget, which statusTexts, revealButton
    // and isAnimating need, as they use it unchecked.
    const auto& state = m_item.status;
    if (state.isQueued()) {
        layout->addWidget(new LiquidGlassBadgeWidget(tr("Queued"), "clock.fill", Colors::secondary));
    } else if (const auto* processing = state.asProcessing()) {
        auto* progress = new QWidget;
        auto* progressLayout = new QHBoxLayout(progress);
        progressLayout->setContentsMargins(8, 4, 8, 4);
        progressLayout->setSpacing(6);
        progressLayout->addWidget(new BusyIndicator);
        progressLayout->addWidget(makeLabel(tr("Processing %1/%2")
                                                .arg(static_cast<qlonglong>(processing->completed))
                                                .arg(static_cast<qlonglong>(processing->total)),
                                            TextStyle::caption, QFont::Medium));
        layout->addWidget(progress);
    } else if (const auto* completed = state.asCompleted()) {
        // A saving does not make an output that missed its target a success.
        if (m_item.isOverTarget())
            layout->addWidget(new LiquidGlassBadgeWidget(
                tr("Over the %1 KB target").arg(static_cast<qlonglong>(*m_item.conversionTargetKB)),
                "exclamationmark.triangle.fill", Colors::systemOrange));
        else if (m_item.savedPercentage() >= 1)
            layout->addWidget(new LiquidGlassBadgeWidget(
                "-" + QString::number(m_item.savedPercentage()) + tr("% saved"), "arrow.down.circle.fill",
                Colors::systemGreen));
        QPushButton* reveal = makeButton(tr("Reveal"), "folder.fill", ButtonProminence::prominent, TextStyle::caption,
                                         QFont::DemiBold, QMargins(8, 3, 8, 3));
        reveal->setObjectName("revealButton");
        // Copied because `completed` points into m_item, which setItem overwrites while this
        // button may live on.
        const std::filesystem::path output = completed->outputURL;
        connect(reveal, &QPushButton::clicked, this, [this, output] {
            if (m_onReveal)
                m_onReveal(output);
        });
        layout->addWidget(reveal);
    } else if (const auto* failed = state.asFailed()) {
        auto* message = new LiquidGlassBadgeWidget(QString::fromStdString(failed->errorMessage),
                                                   "exclamationmark.triangle.fill", Colors::systemOrange);
        // The whole message stays readable in a narrow window: the badge wraps it rather than being cut.
        QSizePolicy wrapping(QSizePolicy::Preferred, QSizePolicy::Fixed);
        wrapping.setHeightForWidth(true);
        message->setSizePolicy(wrapping);
        layout->addWidget(message);
    }
    m_statusHolder->addWidget(m_status);
}

LiquidGlassCard QueueRowView::card() const
{
    // The stroke and the shadow spring with the lift.
    const double progress = m_hover->progress();
    // Starts from the resting metrics and blends just the stroke opacity and shadow radius; the
    // other metrics stay at rest values.
    LiquidGlassCard card = LiquidGlassCard::fromMetrics(Style::queueRowResting);
    card.strokeOpacity =
        hoverOpacity(Style::queueRowResting.strokeOpacity, Style::queueRowHovered.strokeOpacity, progress);
    card.shadowRadius = hoverValue(Style::queueRowResting.shadowRadius, Style::queueRowHovered.shadowRadius, progress);
    return card;
}

bool QueueRowView::isHovered() const
{
    return m_hover->isHovered();
}

QString QueueRowView::filenameText() const
{
    return static_cast<const MiddleElidedLabel*>(m_filename)->fullText();
}

QString QueueRowView::shownFilenameText() const
{
    return m_filename->text();
}

QString QueueRowView::appliedBadgeText() const
{
    return m_appliedBadge ? m_appliedBadge->badge().text : QString();
}

QString QueueRowView::sizesText() const
{
    // isVisibleTo asks whether the label would show if the row did, so the text is also right for
    // a row not yet on screen, where isVisible() would be false.
    return m_sizes->isVisibleTo(this) ? m_sizes->text() : QString();
}

QString QueueRowView::reductionText() const
{
    return m_reduction->isVisibleTo(this) ? m_reduction->text() : QString();
}

QStringList QueueRowView::statusTexts() const
{
    QStringList texts;
    // The search is recursive and visits a parent before its children, so it also reaches the
    // "Processing 2/5" label nested in its own widget. Layouts and the indicator match no cast and
    // add nothing.
    for (QObject* child : m_status->findChildren<QObject*>()) {
        if (auto* badge = qobject_cast<LiquidGlassBadgeWidget*>(child))
            texts << badge->badge().text;
        else if (auto* label = qobject_cast<QLabel*>(child))
            texts << label->text();
        else if (auto* button = qobject_cast<QPushButton*>(child))
            texts << button->text();
    }
    return texts;
}

QWidget* QueueRowView::revealButton() const
{
    // Null unless the item is completed.
    return m_status->findChild<QPushButton*>("revealButton");
}

bool QueueRowView::isAnimating() const
{
    // BusyIndicator has no Q_OBJECT, so Qt cannot look it up by type. The cast relies on no other
    // widget in the column having this object name.
    const auto* busy = static_cast<const BusyIndicator*>(m_status->findChild<QWidget*>("busyIndicator"));
    return busy && busy->isTurning();
}

void QueueRowView::enterEvent(QEnterEvent* event)
{
    m_hover->setHovered(true);
    QWidget::enterEvent(event);
}

void QueueRowView::leaveEvent(QEvent* event)
{
    m_hover->setHovered(false);
    QWidget::leaveEvent(event);
}

void QueueRowView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Every appearance asks again, at the first paint: rows scrolled out of sight are not painted, so a long
    // queue renders previews only for the rows that come into view.
    m_thumbnailWanted = true;
}

void QueueRowView::generateThumbnail(const std::filesystem::path& file)
{
    // The callback accepts only the latest request's answer: with tags 7 and then 8 asked for, a
    // late 7 is dropped. A null image leaves the current picture in place. The tag is stored after
    // request() returns, so an answer delivered during the call would be compared with the
    // previous tag.
    const uint64_t tag = m_thumbnails.request(file, thumbnailRequestSize, Thumbnailer::mainScreenScale(), this,
                                              [this](Thumbnailer::Tag answered, QImage image) {
                                                  if (answered != m_thumbnailTag || image.isNull())
                                                      return;
                                                  m_thumbnail = std::move(image);
                                                  m_thumbnailView->update();
                                              });
    m_thumbnailTag = tag;
}

void QueueRowView::paintEvent(QPaintEvent*)
{
    if (m_thumbnailWanted) {
        // Cleared before asking, so the many repaints of a hover animation do not each send a
        // request.
        m_thumbnailWanted = false;
        generateThumbnail(m_item.sourceURL);
    }
    QPainter painter(this);
    const QRectF cardRect = QRectF(rect()).marginsRemoved(QMarginsF(shadowRoom(Style::queueRowHovered)));
    // Has to precede the card's drawing to affect it. Child widgets paint with painters of their
    // own, so this one does not change them.
    m_hover->apply(&painter, cardRect);
    card().paint(&painter, cardRect, palette());
}
