#pragma once

#include <QStringList>
#include <QWidget>

// A row of mutually exclusive segments, one of them chosen: the segmented picker of the look. Clicking a segment
// chooses it; the arrow keys move the choice.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList& labels, QWidget* parent = nullptr);

    QStringList labels() const { return m_labels; }
    int currentIndex() const { return m_currentIndex; }
    // Chooses a segment without emitting `activated` (for following the model).
    void setCurrentIndex(int index);
    // Chooses a segment as the user does (a click, the arrow keys, assistive technology's press): emits `activated`.
    void choose(int index);

    // The rectangle of segment `index`.
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // The user chose segment `index`.
    void activated(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QStringList m_labels;
    int m_currentIndex = 0;
};
