/*
 * Checks how a wrapping row layout places three blocks of fixed size at several widths. The
 * fixture builds a fresh holder, layout and blocks for each test, and the tests compare exact
 * rectangles after a layout pass at a chosen width.
 */
#include "UI/WrappingRowLayout.h"

#include "Support/QtTestApplication.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A widget of a fixed preferred size, like a pill.
class Block : public QWidget {
public:
    explicit Block(QSize size)
        : m_size(size)
    {
    }
    // A plain QWidget without a layout has no valid size hint, so the layout would have nothing to
    // measure.
    QSize sizeHint() const override { return m_size; }

private:
    QSize m_size;
};

class WrappingRowLayoutTest : public testing::Test {
protected:
    WrappingRowLayoutTest()
    {
        qtTestApplication();
        m_holder = std::make_unique<QWidget>();
        m_layout = new WrappingRowLayout(10, 6, m_holder.get());
        m_layout->setContentsMargins(0, 0, 0, 0);
        for (const QSize size : {QSize(50, 20), QSize(70, 30), QSize(40, 20)}) {
            m_blocks.push_back(new Block(size));
            m_layout->addWidget(m_blocks.back());
        }
    }

    void layOut(int width)
    {
        // The resize must come first because the next line reads the holder's rectangle. The
        // holder is not shown, so the geometry is applied directly.
        m_holder->resize(width, m_layout->heightForWidth(width));
        m_layout->setGeometry(m_holder->rect());
    }

    std::unique_ptr<QWidget> m_holder;
    WrappingRowLayout* m_layout;
    std::vector<Block*> m_blocks;
};

TEST_F(WrappingRowLayoutTest, KeepsEveryItemOnOneLineWhereTheyFit)
{
    EXPECT_EQ(m_layout->sizeHint(), QSize(50 + 10 + 70 + 10 + 40, 30));
    layOut(200);
    EXPECT_EQ(m_layout->heightForWidth(200), 30);
    // Items of one line are centred on it vertically and keep their preferred sizes.
    EXPECT_EQ(m_blocks[0]->geometry(), QRect(0, 5, 50, 20));
    // 60 is the first block's width of 50 plus the gap of 10.
    EXPECT_EQ(m_blocks[1]->geometry(), QRect(60, 0, 70, 30));
    EXPECT_EQ(m_blocks[2]->geometry(), QRect(140, 5, 40, 20));
}

TEST_F(WrappingRowLayoutTest, StartsANewLineWhenTheNextItemWouldNotFit)
{
    // The three blocks need 180, so 179 is one pixel short and the last block wraps.
    layOut(179);
    EXPECT_EQ(m_layout->heightForWidth(179), 30 + 6 + 20);
    EXPECT_EQ(m_blocks[1]->geometry(), QRect(60, 0, 70, 30));
    EXPECT_EQ(m_blocks[2]->geometry(), QRect(0, 36, 40, 20));
}

TEST_F(WrappingRowLayoutTest, NeverAsksForLessThanItsWidestItemAndSkipsHiddenOnes)
{
    EXPECT_EQ(m_layout->minimumSize(), QSize(70, 30));
    // The remaining blocks need 50 + 10 + 40 = 100, so at width 60 they still take two lines, the
    // second starting at 20 + 6 = 26.
    m_blocks[1]->hide();
    EXPECT_EQ(m_layout->minimumSize(), QSize(50, 20));
    layOut(60);
    EXPECT_EQ(m_layout->heightForWidth(60), 20 + 6 + 20);
    EXPECT_EQ(m_blocks[2]->geometry(), QRect(0, 26, 40, 20));
}

} // namespace
