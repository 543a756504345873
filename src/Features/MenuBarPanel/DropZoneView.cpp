#include "Features/MenuBarPanel/DropZoneView.h"

#include "Features/MenuBarPanel/DropCollector.h"
#include "Features/MenuBarPanel/DropZoneLook.h"
#include "Features/MenuBarPanel/UriListDropItemProvider.h"
#include "UI/Colors.h"
#include "UI/LiquidGlassBadge.h"
#include "UI/LiquidGlassCard.h"
#include "UI/ShapePaths.h"
#include "UI/SoftShadow.h"
#include "UI/SpringAnimation.h"
#include "UI/SystemSymbols.h"
#include "UI/TextStyle.h"

#include <QDragEnterEvent>
#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QPointer>

namespace {

constexpr double zoneCornerRadius = 14;
constexpr double zonePadding = 18;
constexpr int zoneMinimumHeight = 145;
constexpr double stackSpacing = 12;
constexpr double fileStackSpacing = 8;
constexpr double textSpacing = 4;
constexpr double severalTextSpacing = 3;
constexpr double badgeGap = 6;
constexpr double namePadding = 10;
constexpr double idleSymbolSize = 36;
constexpr double placeholderSymbolSize = 40;
constexpr double severalSymbolSize = 42;
constexpr double thumbnailSide = 68;
constexpr double thumbnailCornerRadius = 10;
constexpr double symbolSpringResponse = 0.3;
constexpr double symbolSpringDamping = 0.7;
constexpr double thumbnailPoints = 128;

bool carriesFileUrls(const QMimeData* mimeData)
{
    if (!mimeData || !mimeData->hasUrls())
        return false;
    const QList<QUrl> urls = mimeData->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

double lineHeight(const QFont& font)
{
    return QFontMetricsF(font).height();
}

} // namespace

DropZoneView::DropZoneView(MainQueue& mainQueue, Thumbnailer& thumbnailer, DropHandler onDropFiles, QWidget* parent)
    : QWidget(parent)
    , m_mainQueue(mainQueue)
    , m_thumbnailer(thumbnailer)
    , m_onDropFiles(std::move(onDropFiles))
    , m_content(DropZoneContent::forFiles({}))
    , m_symbolScale(new SpringAnimation(1.0, symbolSpringResponse, symbolSpringDamping, this))
{
    setAcceptDrops(true);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    connect(m_symbolScale, &SpringAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

QMargins DropZoneView::shadowRoom()
{
    return QMargins(6, 4, 6, 10);
}

QSizeF DropZoneView::thumbnailPointSize()
{
    return QSizeF(thumbnailPoints, thumbnailPoints);
}

QSize DropZoneView::sizeHint() const
{
    return minimumSizeHint();
}

QSize DropZoneView::minimumSizeHint() const
{
    const QMargins room = shadowRoom();
    return QSize(2 * static_cast<int>(zonePadding) + room.left() + room.right(),
                 zoneMinimumHeight + room.top() + room.bottom());
}

double DropZoneView::idleSymbolScale() const
{
    return m_symbolScale->value();
}

QRectF DropZoneView::zoneRect() const
{
    return QRectF(rect().marginsRemoved(shadowRoom()));
}

void DropZoneView::setDroppedFileURLs(const std::vector<std::filesystem::path>& files)
{
    if (files == m_files)
        return;
    m_files = files;
    m_content = DropZoneContent::forFiles(m_files);
    // A thumbnail belongs to the file it was made for: drop it, and any answer still on its way.
    m_thumbnail = QImage();
    if (m_thumbnailTag != 0)
        m_thumbnailer.cancel(m_thumbnailTag);
    m_thumbnailTag = 0;
    if (m_files.size() == 1)
        loadThumbnail(m_files.front());
    update();
}

void DropZoneView::loadThumbnail(const std::filesystem::path& file)
{
    m_thumbnailTag = m_thumbnailer.request(file, thumbnailPointSize(), Thumbnailer::mainScreenScale(), this,
                                           [this](Thumbnailer::Tag tag, QImage image) {
                                               if (tag != m_thumbnailTag || image.isNull())
                                                   return;
                                               m_thumbnail = std::move(image);
                                               update();
                                           });
}

void DropZoneView::setTargeted(bool targeted)
{
    if (targeted == m_targeted)
        return;
    m_targeted = targeted;
    followState();
    emit targetedChanged(targeted);
}

void DropZoneView::setHovered(bool hovered)
{
    if (hovered == m_hovered)
        return;
    m_hovered = hovered;
    followState();
    emit hoveredChanged(hovered);
}

void DropZoneView::followState()
{
    m_symbolScale->setTarget(DropZoneLook::forState(palette(), m_targeted, m_hovered).idleSymbolScale);
    update();
}

void DropZoneView::enterEvent(QEnterEvent*)
{
    setHovered(true);
}

void DropZoneView::leaveEvent(QEvent*)
{
    setHovered(false);
}

void DropZoneView::dragEnterEvent(QDragEnterEvent* event)
{
    if (!carriesFileUrls(event->mimeData()))
        return;
    event->acceptProposedAction();
    setTargeted(true);
}

void DropZoneView::dragLeaveEvent(QDragLeaveEvent*)
{
    setTargeted(false);
}

void DropZoneView::dropEvent(QDropEvent* event)
{
    setTargeted(false);
    if (!carriesFileUrls(event->mimeData()))
        return;
    event->acceptProposedAction();
    QPointer<DropZoneView> zone(this);
    collectDroppedUrls(UriListDropItemProvider::providersFor(*event->mimeData()), m_mainQueue,
                       [zone](QList<QUrl> urls) {
                           if (!zone)
                               return;
                           // The panel works on files: URLs of anything else are left out.
                           std::vector<std::filesystem::path> files;
                           for (const QUrl& url : urls) {
                               if (url.isLocalFile())
                                   files.emplace_back(url.toLocalFile().toStdString());
                           }
                           if (!files.empty() && zone->m_onDropFiles)
                               zone->m_onDropFiles(std::move(files));
                       });
}

void DropZoneView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QPalette& colors = palette();
    const DropZoneLook look = DropZoneLook::forState(colors, m_targeted, m_hovered);
    const QRectF zone = zoneRect();
    const QPainterPath shape = continuousRoundedRect(zone, zoneCornerRadius);

    paintSoftShadow(&painter, shape, look.shadowColor, look.shadowRadius, QPointF(0, look.shadowOffset));
    paintMaterial(&painter, shape, Material::ultraThin, colors);
    painter.fillPath(shape, look.overlay);

    QPen border(look.borderColor, look.borderWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    border.setMiterLimit(10);
    if (look.dashedBorder)
        border.setDashPattern({6 / look.borderWidth, 4 / look.borderWidth});
    painter.strokePath(continuousRoundedRect(insetForStroke(zone, look.borderWidth),
                                             zoneCornerRadius - look.borderWidth / 2),
                       border);

    painter.save();
    painter.setClipPath(shape);
    const QRectF area = zone.adjusted(zonePadding, zonePadding, -zonePadding, -zonePadding);
    switch (m_content.kind) {
    case DropZoneContent::Kind::idle: paintIdle(painter, area); break;
    case DropZoneContent::Kind::oneFile: paintOneFile(painter, area); break;
    case DropZoneContent::Kind::severalFiles: paintSeveralFiles(painter, area); break;
    }
    painter.restore();
}

void DropZoneView::paintIdle(QPainter& painter, const QRectF& area)
{
    const DropZoneLook look = DropZoneLook::forState(palette(), m_targeted, m_hovered);
    const QFont titleFont = textStyleFont(TextStyle::subheadline, QFont::DemiBold);
    const QFont detailFont = textStyleFont(TextStyle::caption);
    const double height = idleSymbolSize + stackSpacing + lineHeight(titleFont) + textSpacing + lineHeight(detailFont);
    double y = area.center().y() - height / 2;

    const QRectF symbolRect(area.center().x() - idleSymbolSize / 2, y, idleSymbolSize, idleSymbolSize);
    painter.save();
    painter.translate(symbolRect.center());
    painter.scale(m_symbolScale->value(), m_symbolScale->value());
    painter.translate(-symbolRect.center());
    SystemSymbols::paint(&painter, look.idleSymbol, symbolRect, look.idleSymbolColor);
    painter.restore();
    y += idleSymbolSize + stackSpacing;

    painter.setFont(titleFont);
    painter.setPen(Colors::primary(palette()));
    painter.drawText(QRectF(area.left(), y, area.width(), lineHeight(titleFont)), Qt::AlignCenter, m_content.title);
    y += lineHeight(titleFont) + textSpacing;
    painter.setFont(detailFont);
    painter.setPen(Colors::secondary(palette()));
    painter.drawText(QRectF(area.left(), y, area.width(), lineHeight(detailFont)), Qt::AlignCenter, m_content.detail);
}

void DropZoneView::paintOneFile(QPainter& painter, const QRectF& area)
{
    const QFont nameFont = textStyleFont(TextStyle::subheadline, QFont::DemiBold);
    const double pictureHeight = m_thumbnail.isNull() ? placeholderSymbolSize : thumbnailSide;
    const double height = pictureHeight + fileStackSpacing + lineHeight(nameFont);
    double y = area.center().y() - height / 2;

    if (m_thumbnail.isNull()) {
        const QRectF symbolRect(area.center().x() - placeholderSymbolSize / 2, y, placeholderSymbolSize,
                                placeholderSymbolSize);
        SystemSymbols::paint(&painter, "doc.richtext.fill", symbolRect, Colors::accent(palette()));
    } else {
        const QRectF frame(area.center().x() - thumbnailSide / 2, y, thumbnailSide, thumbnailSide);
        // Fitted into the frame with its aspect ratio kept.
        QSizeF fitted = QSizeF(m_thumbnail.size()).scaled(frame.size(), Qt::KeepAspectRatio);
        const QRectF picture(frame.center().x() - fitted.width() / 2, frame.center().y() - fitted.height() / 2,
                             fitted.width(), fitted.height());
        const QPainterPath clip = continuousRoundedRect(frame, thumbnailCornerRadius);
        paintSoftShadow(&painter, clip, Colors::black(0.2), 6, QPointF(0, 3));
        painter.save();
        painter.setClipPath(clip, Qt::IntersectClip);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(picture, m_thumbnail);
        painter.restore();
        painter.strokePath(clip, QPen(Colors::white(0.3), 1));
    }
    y += pictureHeight + fileStackSpacing;

    painter.setFont(nameFont);
    painter.setPen(Colors::primary(palette()));
    const QRectF nameRect(area.left() + namePadding, y, area.width() - 2 * namePadding, lineHeight(nameFont));
    const QString name = QFontMetricsF(nameFont).elidedText(m_content.title, Qt::ElideMiddle, nameRect.width());
    painter.drawText(nameRect, Qt::AlignCenter, name);
}

void DropZoneView::paintSeveralFiles(QPainter& painter, const QRectF& area)
{
    const QPalette& colors = palette();
    const QFont titleFont = textStyleFont(TextStyle::subheadline, QFont::Bold);
    const QFont detailFont = textStyleFont(TextStyle::caption2);
    const LiquidGlassBadge badge{m_content.badgeText, "number", Colors::systemBlue(colors)};
    const QSizeF badgeSize = badge.size();
    const double rowHeight = std::max(lineHeight(titleFont), badgeSize.height());
    const double height = severalSymbolSize + fileStackSpacing + rowHeight + severalTextSpacing + lineHeight(detailFont);
    double y = area.center().y() - height / 2;

    const QRectF symbolRect(area.center().x() - severalSymbolSize / 2, y, severalSymbolSize, severalSymbolSize);
    const int symbolPixels = static_cast<int>(severalSymbolSize * devicePixelRatioF());
    paintMaskShadow(&painter, SystemSymbols::mask("square.stack.3d.up.fill", symbolPixels), symbolRect,
                    Colors::withOpacity(Colors::systemBlue(colors), 0.3), 6, QPointF(0, 3));
    QLinearGradient gradient(symbolRect.topLeft(), symbolRect.bottomRight());
    gradient.setColorAt(0, Colors::systemBlue(colors));
    gradient.setColorAt(1, Colors::systemCyan(colors));
    SystemSymbols::paint(&painter, "square.stack.3d.up.fill", symbolRect, gradient);
    y += severalSymbolSize + fileStackSpacing;

    const double titleWidth = QFontMetricsF(titleFont).horizontalAdvance(m_content.title);
    const double rowWidth = titleWidth + badgeGap + badgeSize.width();
    const double rowLeft = area.center().x() - rowWidth / 2;
    painter.setFont(titleFont);
    painter.setPen(Colors::primary(colors));
    painter.drawText(QRectF(rowLeft, y, titleWidth, rowHeight), Qt::AlignVCenter | Qt::AlignLeft, m_content.title);
    badge.paint(&painter, QPointF(rowLeft + titleWidth + badgeGap, y + (rowHeight - badgeSize.height()) / 2));
    y += rowHeight + severalTextSpacing;

    painter.setFont(detailFont);
    painter.setPen(Colors::secondary(colors));
    const QRectF detailRect(area.left() + namePadding, y, area.width() - 2 * namePadding, lineHeight(detailFont));
    const QString detail = QFontMetricsF(detailFont).elidedText(m_content.detail, Qt::ElideRight, detailRect.width());
    painter.drawText(detailRect, Qt::AlignCenter, detail);
}
