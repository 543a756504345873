#pragma once

#include "Models/QueueItem.h"
#include "UI/LiquidGlassCard.h"

#include <QImage>
#include <QWidget>

#include <filesystem>
#include <functional>

class HoverScale;
class LiquidGlassBadgeWidget;
class QLabel;
class QHBoxLayout;
class Thumbnailer;

// One queue item as a card: a preview of the source, its name, the format and target it was queued with, its
// sizes before and after, and its status; a finished item offers "Reveal". The row follows the item it is given
// and keeps its preview while its item's identity stays.
class QueueRowView : public QWidget {
    Q_OBJECT

public:
    using Reveal = std::function<void(const std::filesystem::path&)>;

    QueueRowView(const QueueItem& item, Reveal onReveal, Thumbnailer& thumbnails, QWidget* parent = nullptr);

    const QueueItem& item() const { return m_item; }
    void setItem(const QueueItem& item);

    bool isHovered() const;
    // The card as it is drawn now, its stroke and shadow where the hover spring has carried them.
    LiquidGlassCard card() const;
    bool hasThumbnail() const { return !m_thumbnail.isNull(); }
    // The texts on show, for tests and accessibility: the name, the applied-settings badge, the sizes line (empty
    // when hidden) and the status column's texts in order.
    QString filenameText() const;
    // The name as drawn: shortened in the middle when the row is too narrow for it.
    QString shownFilenameText() const;
    QString appliedBadgeText() const;
    QString sizesText() const;
    // The pixel size a size target reduced the output to (empty when hidden).
    QString reductionText() const;
    QStringList statusTexts() const;
    QWidget* revealButton() const;
    // Whether the processing indicator is turning; it turns only while the row is shown.
    bool isAnimating() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void generateThumbnail(const std::filesystem::path& file);
    void rebuildStatus();

    QueueItem m_item;
    Reveal m_onReveal;
    Thumbnailer& m_thumbnails;
    HoverScale* m_hover;
    QImage m_thumbnail;
    uint64_t m_thumbnailTag = 0;
    bool m_thumbnailWanted = false;
    QWidget* m_thumbnailView;
    QLabel* m_filename;
    LiquidGlassBadgeWidget* m_appliedBadge = nullptr;
    QHBoxLayout* m_detailLine;
    QLabel* m_sizes;
    QLabel* m_reduction;
    QWidget* m_status = nullptr;
    QHBoxLayout* m_statusHolder;
};
