#include "Features/MenuBarPanel/DropZoneView.h"

#include "Features/MenuBarPanel/DropCollector.h"
#include "Features/MenuBarPanel/DropZoneLook.h"
#include "Features/MenuBarPanel/PanelStyle.h"
#include "Features/MenuBarPanel/UriListDropItemProvider.h"
#include "Platform/Desktop/LocalFileUrl.h"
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
    , m_symbolScale(
          new SpringAnimation(1.0, PanelStyle::zoneSymbolSpringResponse, PanelStyle::zoneSymbolSpringDamping, this))
{
    setAcceptDrops(true);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    connect(m_symbolScale, &SpringAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    nameAfterContent();
}

void DropZoneView::nameAfterContent()
{
    // The zone draws its text itself; assistive technology reads it from the name.
    setAccessibleName(m_content.detail.isEmpty() ? m_content.title : m_content.title + ". " + m_content.detail);
}

QMargins DropZoneView::shadowRoom()
{
    return QMargins(PanelStyle::zoneShadowRoomSides, PanelStyle::zoneShadowRoomTop, PanelStyle::zoneShadowRoomSides,
                    PanelStyle::zoneShadowRoomBottom);
}

QSizeF DropZoneView::thumbnailPointSize()
{
    return QSizeF(PanelStyle::zoneThumbnailPoints, PanelStyle::zoneThumbnailPoints);
}

QSize DropZoneView::sizeHint() const
{
    return minimumSizeHint();
}

QSize DropZoneView::minimumSizeHint() const
{
    const QMargins room = shadowRoom();
    return QSize(2 * static_cast<int>(PanelStyle::zonePadding) + room.left() + room.right(),
                 PanelStyle::zoneMinimumHeight + room.top() + room.bottom());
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
    nameAfterContent();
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
                               if (std::optional<std::filesystem::path> file = localFilePath(url))
                                   files.push_back(std::move(*file));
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
    const QPainterPath shape = continuousRoundedRect(zone, PanelStyle::zoneCornerRadius);

    paintSoftShadow(&painter, shape, look.shadowColor, look.shadowRadius, QPointF(0, look.shadowOffset));
    paintMaterial(&painter, shape, Material::ultraThin, colors);
    painter.fillPath(shape, look.overlay);

    QPen border(look.borderColor, look.borderWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    border.setMiterLimit(10);
    if (look.dashedBorder)
        border.setDashPattern(
            {PanelStyle::zoneDashLength / look.borderWidth, PanelStyle::zoneDashGap / look.borderWidth});
    painter.strokePath(continuousRoundedRect(insetForStroke(zone, look.borderWidth),
                                             PanelStyle::zoneCornerRadius - look.borderWidth / 2),
                       border);

    painter.save();
    painter.setClipPath(shape);
    const QRectF area = zone.adjusted(PanelStyle::zonePadding, PanelStyle::zonePadding, -PanelStyle::zonePadding,
                                      -PanelStyle::zonePadding);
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
    // The invitation wraps rather than being cut where the zone is too narrow for it.
    const int detailFlags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
    const double detailHeight
        = QFontMetricsF(detailFont).boundingRect(QRectF(0, 0, area.width(), 0), detailFlags, m_content.detail).height();
    const double height = PanelStyle::zoneIdleSymbolSize + PanelStyle::zoneIdleSpacing + lineHeight(titleFont)
        + PanelStyle::zoneTextSpacing + detailHeight;
    double y = area.center().y() - height / 2;

    const QRectF symbolRect(area.center().x() - PanelStyle::zoneIdleSymbolSize / 2, y, PanelStyle::zoneIdleSymbolSize,
                            PanelStyle::zoneIdleSymbolSize);
    painter.save();
    painter.translate(symbolRect.center());
    painter.scale(m_symbolScale->value(), m_symbolScale->value());
    painter.translate(-symbolRect.center());
    SystemSymbols::paint(&painter, look.idleSymbol, symbolRect, look.idleSymbolColor);
    painter.restore();
    y += PanelStyle::zoneIdleSymbolSize + PanelStyle::zoneIdleSpacing;

    painter.setFont(titleFont);
    painter.setPen(Colors::primary(palette()));
    painter.drawText(QRectF(area.left(), y, area.width(), lineHeight(titleFont)), Qt::AlignCenter, m_content.title);
    y += lineHeight(titleFont) + PanelStyle::zoneTextSpacing;
    painter.setFont(detailFont);
    painter.setPen(Colors::secondary(palette()));
    painter.drawText(QRectF(area.left(), y, area.width(), detailHeight), detailFlags, m_content.detail);
}

void DropZoneView::paintOneFile(QPainter& painter, const QRectF& area)
{
    const QFont nameFont = textStyleFont(TextStyle::subheadline, QFont::DemiBold);
    const double pictureHeight
        = m_thumbnail.isNull() ? PanelStyle::zonePlaceholderSymbolSize : PanelStyle::zoneThumbnailSide;
    const double height = pictureHeight + PanelStyle::zoneFileSpacing + lineHeight(nameFont);
    double y = area.center().y() - height / 2;

    if (m_thumbnail.isNull()) {
        const QRectF symbolRect(area.center().x() - PanelStyle::zonePlaceholderSymbolSize / 2, y,
                                PanelStyle::zonePlaceholderSymbolSize, PanelStyle::zonePlaceholderSymbolSize);
        SystemSymbols::paint(&painter, "doc.richtext.fill", symbolRect, Colors::accent(palette()));
    } else {
        const QRectF frame(area.center().x() - PanelStyle::zoneThumbnailSide / 2, y, PanelStyle::zoneThumbnailSide,
                           PanelStyle::zoneThumbnailSide);
        // Fitted into the frame with its aspect ratio kept.
        QSizeF fitted = QSizeF(m_thumbnail.size()).scaled(frame.size(), Qt::KeepAspectRatio);
        const QRectF picture(frame.center().x() - fitted.width() / 2, frame.center().y() - fitted.height() / 2,
                             fitted.width(), fitted.height());
        const QPainterPath clip = continuousRoundedRect(frame, PanelStyle::zoneThumbnailCornerRadius);
        paintSoftShadow(&painter, clip, Colors::black(PanelStyle::zoneThumbnailShadowOpacity),
                        PanelStyle::zoneThumbnailShadowRadius, QPointF(0, PanelStyle::zoneThumbnailShadowOffset));
        painter.save();
        painter.setClipPath(clip, Qt::IntersectClip);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(picture, m_thumbnail);
        painter.restore();
        painter.strokePath(clip, QPen(Colors::white(PanelStyle::zoneThumbnailRimOpacity), 1));
    }
    y += pictureHeight + PanelStyle::zoneFileSpacing;

    painter.setFont(nameFont);
    painter.setPen(Colors::primary(palette()));
    const QRectF nameRect(area.left() + PanelStyle::zoneNamePadding, y, area.width() - 2 * PanelStyle::zoneNamePadding,
                          lineHeight(nameFont));
    const QString name = QFontMetricsF(nameFont).elidedText(m_content.title, Qt::ElideMiddle, nameRect.width());
    painter.drawText(nameRect, Qt::AlignCenter, name);
}

void DropZoneView::paintSeveralFiles(QPainter& painter, const QRectF& area)
{
    const QPalette& colors = palette();
    const QFont titleFont = textStyleFont(TextStyle::subheadline, QFont::Bold);
    const QFont detailFont = textStyleFont(TextStyle::caption2);
    const LiquidGlassBadge badge
        = LiquidGlassBadge::readable(m_content.badgeText, "number", Colors::systemBlue(colors), colors);
    const QSizeF badgeSize = badge.size();
    const double rowHeight = std::max(lineHeight(titleFont), badgeSize.height());
    const double height = PanelStyle::zoneSeveralSymbolSize + PanelStyle::zoneFileSpacing + rowHeight
        + PanelStyle::zoneSeveralTextSpacing + lineHeight(detailFont);
    double y = area.center().y() - height / 2;

    const QRectF symbolRect(area.center().x() - PanelStyle::zoneSeveralSymbolSize / 2, y,
                            PanelStyle::zoneSeveralSymbolSize, PanelStyle::zoneSeveralSymbolSize);
    const int symbolPixels = static_cast<int>(PanelStyle::zoneSeveralSymbolSize * devicePixelRatioF());
    paintMaskShadow(&painter, SystemSymbols::mask("square.stack.3d.up.fill", symbolPixels), symbolRect,
                    Colors::withOpacity(Colors::systemBlue(colors), PanelStyle::zoneSymbolShadowOpacity),
                    PanelStyle::zoneSymbolShadowRadius, QPointF(0, PanelStyle::zoneSymbolShadowOffset));
    QLinearGradient gradient(symbolRect.topLeft(), symbolRect.bottomRight());
    gradient.setColorAt(0, Colors::systemBlue(colors));
    gradient.setColorAt(1, Colors::systemCyan(colors));
    SystemSymbols::paint(&painter, "square.stack.3d.up.fill", symbolRect, gradient);
    y += PanelStyle::zoneSeveralSymbolSize + PanelStyle::zoneFileSpacing;

    const double titleWidth = QFontMetricsF(titleFont).horizontalAdvance(m_content.title);
    const double rowWidth = titleWidth + PanelStyle::zoneBadgeGap + badgeSize.width();
    const double rowLeft = area.center().x() - rowWidth / 2;
    painter.setFont(titleFont);
    painter.setPen(Colors::primary(colors));
    painter.drawText(QRectF(rowLeft, y, titleWidth, rowHeight), Qt::AlignVCenter | Qt::AlignLeft, m_content.title);
    badge.paint(&painter,
                QPointF(rowLeft + titleWidth + PanelStyle::zoneBadgeGap, y + (rowHeight - badgeSize.height()) / 2));
    y += rowHeight + PanelStyle::zoneSeveralTextSpacing;

    painter.setFont(detailFont);
    painter.setPen(Colors::secondary(colors));
    const QRectF detailRect(area.left() + PanelStyle::zoneNamePadding, y,
                            area.width() - 2 * PanelStyle::zoneNamePadding, lineHeight(detailFont));
    const QString detail = QFontMetricsF(detailFont).elidedText(m_content.detail, Qt::ElideRight, detailRect.width());
    painter.drawText(detailRect, Qt::AlignCenter, detail);
}
