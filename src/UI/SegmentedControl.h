#pragma once

#include <QStringList>
#include <QWidget>

// A row of mutually exclusive segments, one of them chosen: the segmented picker of the look. Clicking a segment
// chooses it; the arrow keys move the choice. As radio buttons do, a segment can hold the keyboard focus without
// being chosen (assistive technology can put it there), and Space chooses the segment that holds it.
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
    // The segment that holds the keyboard focus while the control has it: the chosen one unless moved.
    int focusedSegment() const { return m_focusIndex; }
    // Gives the control the keyboard focus on segment `index`, without choosing it.
    void focusSegment(int index);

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
    void focusInEvent(QFocusEvent* event) override;

private:
    QStringList m_labels;
    int m_currentIndex = 0;
    int m_focusIndex = 0;
};
