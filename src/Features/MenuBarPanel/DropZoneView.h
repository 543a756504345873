#pragma once

#include "Features/MenuBarPanel/DropZoneContent.h"
#include "Platform/Desktop/Thumbnailer.h"

#include <QImage>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <vector>

class MainQueue;
class SpringAnimation;

// The drop target in the middle of the panel. It collects the file URLs of each drop and hands them to its owner
// through `onDropFiles`; it owns no list of files itself: the owner passes the list it holds back in through
// `setDroppedFileURLs`, which decides what the zone shows (an invitation, one file with its thumbnail, or several
// files with a count). The zone reacts while a file drag is over it (targeted) and while the pointer is over it.
class DropZoneView : public QWidget {
    Q_OBJECT
public:
    using DropHandler = std::function<void(std::vector<std::filesystem::path>)>;

    DropZoneView(MainQueue& mainQueue, Thumbnailer& thumbnailer, DropHandler onDropFiles, QWidget* parent = nullptr);

    void setDroppedFileURLs(const std::vector<std::filesystem::path>& files);
    const std::vector<std::filesystem::path>& droppedFileURLs() const { return m_files; }

    bool isTargeted() const { return m_targeted; }
    bool isHovered() const { return m_hovered; }
    const DropZoneContent& content() const { return m_content; }
    // The idle symbol's current scale, which springs towards the look's target.
    double idleSymbolScale() const;
    // The thumbnail shown for a single file; null while none has arrived for the file shown now.
    const QImage& thumbnailImage() const { return m_thumbnail; }
    // Where the zone itself is drawn; the rest of the widget is room for its shadow.
    QRectF zoneRect() const;

    // Room around the zone for its shadow; the owner subtracts it from its own padding.
    static QMargins shadowRoom();
    // The size of thumbnails, in points.
    static QSizeF thumbnailPointSize();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void targetedChanged(bool targeted);
    void hoveredChanged(bool hovered);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setTargeted(bool targeted);
    void setHovered(bool hovered);
    void followState();
    void nameAfterContent();
    void loadThumbnail(const std::filesystem::path& file);
    void paintIdle(QPainter& painter, const QRectF& area);
    void paintOneFile(QPainter& painter, const QRectF& area);
    void paintSeveralFiles(QPainter& painter, const QRectF& area);

    MainQueue& m_mainQueue;
    Thumbnailer& m_thumbnailer;
    DropHandler m_onDropFiles;
    std::vector<std::filesystem::path> m_files;
    DropZoneContent m_content;
    bool m_targeted = false;
    bool m_hovered = false;
    QImage m_thumbnail;
    Thumbnailer::Tag m_thumbnailTag = 0;
    SpringAnimation* m_symbolScale;
};
