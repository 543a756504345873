/*
 * Turns symbol names into theme icons and paints them in any brush. A name goes through a fixed
 * table to a theme icon name, icon() loads that icon, mask() renders it and keeps only its alpha,
 * and paint() fills a square with the brush and cuts it to the mask. The icon theme is set up
 * once, before the first lookup, and rendered masks are shared in a cache that has no lock.
 */
#include "UI/SystemSymbols.h"

#include <QHash>
#include <QPainter>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>

namespace SystemSymbols {

namespace {

// Built on first use and constant afterwards. Several symbols may share one icon, as "pin" and
// "pin.fill" do, so the mapping cannot be reversed.
const QHash<QString, QString>& themeNames()
{
    static const QHash<QString, QString> names{
        {"apple.logo", "computer-apple-ipad-symbolic"},
        {"arrow.down.circle.fill", "folder-download-symbolic"},
        {"arrow.down.doc.fill", "folder-drag-accept-symbolic"},
        {"arrow.triangle.2.circlepath.circle.fill", "emblem-synchronizing-symbolic"},
        {"arrow.up.doc.fill", "document-send-symbolic"},
        {"arrow.up.forward.square", "send-to-symbolic"},
        {"aspectratio.fill", "zoom-fit-best-symbolic"},
        {"bookmark.fill", "user-bookmarks-symbolic"},
        {"camera.fill", "camera-photo-symbolic"},
        {"checkmark.circle", "object-select-symbolic"},
        {"checkmark.circle.fill", "emblem-default-symbolic"},
        {"clock.fill", "document-open-recent-symbolic"},
        {"cpu.fill", "drive-harddisk-solidstate-symbolic"},
        {"doc.fill", "text-x-generic-symbolic"},
        {"doc.richtext.fill", "image-x-generic-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"folder.fill", "folder-symbolic"},
        {"gearshape.fill", "emblem-system-symbolic"},
        {"globe", "web-browser-symbolic"},
        {"list.bullet.rectangle", "view-list-bullet-symbolic"},
        {"number", "view-list-ordered-symbolic"},
        {"photo.fill", "image-x-generic-symbolic"},
        {"photo.on.rectangle", "emblem-photos-symbolic"},
        {"pin", "view-pin-symbolic"},
        {"pin.fill", "view-pin-symbolic"},
        {"play.fill", "media-playback-start-symbolic"},
        {"play.rectangle", "video-x-generic-symbolic"},
        {"plus.circle.fill", "list-add-symbolic"},
        {"rectangle.stack", "view-paged-symbolic"},
        {"slider.horizontal.3", "preferences-system-symbolic"},
        {"sparkles", "starred-symbolic"},
        {"square.and.arrow.down", "document-save-symbolic"},
        {"square.and.pencil", "document-edit-symbolic"},
        {"square.grid.3x3", "view-app-grid-symbolic"},
        {"square.stack.3d.up.fill", "edit-copy-symbolic"},
        {"tray", "package-x-generic-symbolic"},
        {"xmark.circle.fill", "window-close-symbolic"},
    };
    return names;
}

// The theme we install; used when the desktop's own theme does not have an icon.
constexpr const char* installedTheme = "Adwaita";

// Qt looks up themed icons only when a theme is named; without a desktop theme (offscreen, bare window managers)
// ours becomes the theme, and otherwise the fallback for icons the desktop's theme lacks.
void useInstalledThemeWhereNeeded()
{
    // Without a desktop platform theme Qt searches only its resources; add the system's icon folders.
    QStringList searchPaths = QIcon::themeSearchPaths();
    // Finds every "icons" folder in the system's data locations, not just the first, because
    // themes can be spread over several of them.
    const QStringList systemFolders =
        QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, "icons", QStandardPaths::LocateDirectory);
    bool added = false;
    for (const QString& folder : systemFolders) {
        if (!searchPaths.contains(folder)) {
            searchPaths.append(folder);
            added = true;
        }
    }
    // The paths are written back only if something was added; folders already listed keep their
    // place ahead of the new ones.
    if (added)
        QIcon::setThemeSearchPaths(searchPaths);
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(installedTheme);
    // The fallback is set even when the same theme has just become the main one; a different
    // fallback chosen earlier is replaced.
    if (QIcon::fallbackThemeName() != installedTheme)
        QIcon::setFallbackThemeName(installedTheme);
}

} // namespace

// An unknown name yields an empty string, which icon() takes as "no icon"; the lookup does not add
// the name to the table.
QString themeIconName(const QString& symbolName)
{
    return themeNames().value(symbolName);
}

QStringList knownNames()
{
    QStringList names = themeNames().keys();
    // A hash returns its keys in no fixed order, so they are sorted here.
    std::sort(names.begin(), names.end());
    return names;
}

QIcon icon(const QString& symbolName)
{
    const QString themeName = themeIconName(symbolName);
    if (themeName.isEmpty())
        return {};
    // A static's initialiser runs once, so the theme is prepared at the first known name and not
    // again. It has to come before fromTheme(), which searches the paths and themes set there.
    static const bool themeReady = (useInstalledThemeWhereNeeded(), true);
    Q_UNUSED(themeReady);
    return QIcon::fromTheme(themeName);
}

QImage mask(const QString& symbolName, int pixelSize)
{
    // Views draw the same few symbols at the same sizes on every repaint; rendering an SVG each time would be waste.
    constexpr qsizetype cacheLimit = 256;
    static QHash<QPair<QString, int>, QImage> cache;
    // The size is part of the key: the same symbol at 16 and at 32 pixels has two entries.
    const QPair<QString, int> key(symbolName, pixelSize);
    if (const auto found = cache.constFind(key); found != cache.constEnd())
        return found.value();

    const QIcon symbolIcon = icon(symbolName);
    // Failures return before the insert, so they take no room in the cache and are looked up again
    // on the next call.
    if (symbolIcon.isNull() || pixelSize <= 0)
        return {};
    const QPixmap pixmap = symbolIcon.pixmap(QSize(pixelSize, pixelSize));
    if (pixmap.isNull())
        return {};
    // Only the coverage matters, since the colour comes from the brush in paint().
    QImage image = pixmap.toImage().convertToFormat(QImage::Format_Alpha8);
    // With a ratio of 1, drawing the mask at (0, 0) in paint() maps each of its pixels to one
    // pixel of the tinted image.
    image.setDevicePixelRatio(1.0);
    // A full cache is dropped whole instead of tracking which entries are old: the 257th mask
    // empties it and is then stored alone. Masks still in use are rendered again on demand.
    if (cache.size() >= cacheLimit)
        cache.clear();
    cache.insert(key, image);
    return image;
}

void paint(QPainter* painter, const QString& symbolName, const QRectF& rect, const QBrush& brush)
{
    const double side = std::min(rect.width(), rect.height());
    if (side <= 0)
        return;
    // The largest square that fits, centred: a 40 by 20 rectangle at the origin gives a 20 by 20
    // square at (10, 0).
    const QRectF square(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    const double deviceScale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // The root of the determinant is the transform's average scale; a pure rotation gives 1.
    const double transformScale = std::sqrt(std::abs(painter->transform().determinant()));
    // Enough pixels to stay sharp under the painter's zoom: side 16 on a screen of ratio 2, scaled
    // by 1.03, gives 32.96 and so 33. A painter that shrinks does not lower the count.
    const int pixels = std::max(1, static_cast<int>(std::ceil(side * deviceScale * std::max(1.0, transformScale))));
    const QImage symbolMask = mask(symbolName, pixels);
    if (symbolMask.isNull())
        return;

    // Fill the whole square with the brush, then keep it only where the symbol is.
    QImage tinted(symbolMask.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    {
        QPainter tintPainter(&tinted);
        tintPainter.setRenderHint(QPainter::Antialiasing);
        // This scale and the shift below place the square's top left on pixel (0, 0) while the
        // brush still sees the caller's coordinates, so a gradient falls where the caller put it.
        tintPainter.scale(pixels / side, pixels / side);
        tintPainter.translate(-square.topLeft());
        tintPainter.fillRect(square, brush);
        // The mask is already in pixels; the scale used for the fill would enlarge it a second
        // time.
        tintPainter.resetTransform();
        // Keeps what is already painted in proportion to the mask's alpha, so soft edges stay
        // soft.
        tintPainter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        tintPainter.drawImage(0, 0, symbolMask);
    }
    // Saved and restored so that the caller's painter does not keep the smoothing hint.
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(square, tinted);
    painter->restore();
}

} // namespace SystemSymbols
