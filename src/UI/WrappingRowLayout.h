#pragma once

#include <QLayout>
#include <QList>

// Lays its items out left to right like a row, and starts a new line below when the next item would not fit the
// width, so that every item keeps its preferred size and stays whole where the room is narrow. Items of one line
// are centred on it vertically.
class WrappingRowLayout final : public QLayout {
public:
    WrappingRowLayout(int horizontalSpacing, int lineSpacing, QWidget* parent = nullptr);
    ~WrappingRowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    // One line holding every item.
    QSize sizeHint() const override;
    // The widest item: narrower than that, an item would be cut.
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    enum class Placement { measure, apply };
    // Lays the items out in `rect` (only measuring or also moving them) and returns the height used.
    int arrange(const QRect& rect, Placement placement) const;

    QList<QLayoutItem*> m_items;
    int m_horizontalSpacing;
    int m_lineSpacing;
};
