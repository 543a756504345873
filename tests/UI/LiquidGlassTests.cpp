/*
 * Checks the glass card and badge in two ways: by asking for the colours, margins and rectangles
 * they compute, and by painting them on transparent images and reading single pixels. Most probe
 * points rest on where the card is drawn: at (30, 30) with a size of 100 by 60, it covers x from
 * 30 to 130 and y from 30 to 90. Cards are painted with a fixed light palette, so the desktop's
 * theme does not change the result.
 */
#include "UI/LiquidGlassBadge.h"
#include "UI/LiquidGlassCard.h"
#include "UI/LiquidGlassCardWidget.h"
#include "UI/ShapePaths.h"

#include "Support/QtTestApplication.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace {

QPalette lightPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(236, 236, 236));
    palette.setColor(QPalette::WindowText, Qt::black);
    return palette;
}

// Renders a card on a transparent canvas with 30 points of room around it.
QImage renderCard(const LiquidGlassCard& card, QSize cardSize)
{
    // The extra 60 is the room of 30 on both sides: a card of 100 by 60 gets a canvas of 160 by
    // 120.
    QImage canvas(cardSize + QSize(60, 60), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents. The tests read alpha as what the card painted, so the
    // canvas must start out empty.
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    card.paint(&painter, QRectF(QPointF(30, 30), QSizeF(cardSize)), lightPalette());
    return canvas;
}

} // namespace

class LiquidGlassTest : public testing::Test {
protected:
    void SetUp() override { qtTestApplication(); }
};

TEST_F(LiquidGlassTest, RimFadesFromWhiteAtOneAndAHalfTimesTheStrokeOpacityToATraceOfTheTextColour)
{
    const LiquidGlassCard card{14, Material::ultraThin, 0.2, 6};
    // 1.5 times the stroke opacity of 0.2 is 0.3.
    EXPECT_NEAR(card.rimStartColor().alphaF(), 0.3, 0.005);
    EXPECT_EQ(card.rimStartColor().rgb(), QColor(Qt::white).rgb());
    EXPECT_NEAR(card.rimMiddleColor().alphaF(), 0.08, 0.005);
    const QColor end = card.rimEndColor(lightPalette());
    EXPECT_NEAR(end.alphaF(), 0.05, 0.005);
    EXPECT_EQ(end.rgb(), QColor(Qt::black).rgb());
}

TEST_F(LiquidGlassTest, ACardWithoutShadowRadiusCastsNoShadowButKeepsItsBackgroundAndRim)
{
    const LiquidGlassCard flat{14, Material::ultraThin, 0.2, 0};
    EXPECT_EQ(flat.shadowOpacity(), 0.0);
    EXPECT_EQ(flat.shadowOffset(), 0.0);
    EXPECT_TRUE(flat.shadowMargins().isNull());

    const QImage image = renderCard(flat, QSize(100, 60));
    // (80, 95) lies 5 below the card's bottom edge at y = 90, and (80, 60) is the card's centre.
    EXPECT_EQ(qAlpha(image.pixel(80, 95)), 0) << "nothing below the card";
    EXPECT_GT(qAlpha(image.pixel(80, 60)), 150) << "the material fills the card";
}

TEST_F(LiquidGlassTest, AShadowFallsBelowTheCardByHalfItsRadius)
{
    const LiquidGlassCard card = LiquidGlassCard::fromMetrics(Style::panelCard);
    EXPECT_DOUBLE_EQ(card.shadowOpacity(), 0.12);
    EXPECT_DOUBLE_EQ(card.shadowOffset(), 6);
    const QImage image = renderCard(card, QSize(100, 60));
    // Just below the card's bottom edge (y = 90) the shadow is darker than just above its top edge (y = 30).
    EXPECT_GT(qAlpha(image.pixel(80, 93)), qAlpha(image.pixel(80, 27)));
    EXPECT_GT(qAlpha(image.pixel(80, 93)), 0);
    // The shadow is shifted downwards, so it needs more room below the card than above it.
    EXPECT_GT(card.shadowMargins().bottom(), card.shadowMargins().top());
}

TEST_F(LiquidGlassTest, CardCornersAreCutAwayAndTheEdgeMiddlesAreFilled)
{
    const QPainterPath shape = continuousRoundedRect(QRectF(0, 0, 100, 60), 14);
    // For comparison, a circular corner of radius 14 has its centre at (14, 14): (1, 1) is about
    // 18.4 away and falls outside, while (10, 10), about 5.7 away, is inside.
    EXPECT_FALSE(shape.contains(QPointF(1, 1)));
    EXPECT_FALSE(shape.contains(QPointF(99, 59)));
    EXPECT_TRUE(shape.contains(QPointF(50, 0.5)));
    EXPECT_TRUE(shape.contains(QPointF(0.5, 30)));
    EXPECT_TRUE(shape.contains(QPointF(10, 10)));
    // Cutting the corners must not shrink the shape: it still touches all four sides of its
    // rectangle.
    EXPECT_EQ(shape.boundingRect(), QRectF(0, 0, 100, 60));
}

TEST_F(LiquidGlassTest, ACardWidgetKeepsRoomForItsShadowAroundTheCard)
{
    LiquidGlassCardWidget widget(LiquidGlassCard::fromMetrics(Style::panelCard));
    widget.resize(200, 150);
    const QMargins margins = widget.contentsMargins();
    EXPECT_GT(margins.bottom(), margins.top());
    // The room for the shadow is kept as contents margins, so the card fills just what they leave.
    EXPECT_EQ(widget.cardRect(), QRectF(widget.contentsRect()));
}

TEST_F(LiquidGlassTest, ABadgeWithoutSymbolStartsItsCaptionRightAfterThePadding)
{
    const LiquidGlassBadge plain{"PNG", QString(), Qt::blue};
    const LiquidGlassBadge withSymbol{"PNG", "number", Qt::blue};
    EXPECT_TRUE(plain.symbolRect(QPointF()).isNull());
    EXPECT_DOUBLE_EQ(plain.textRect(QPointF()).left(), 8);
    EXPECT_GT(withSymbol.textRect(QPointF()).left(), 8 + 4);
    // The padding adds 8 to the height in total, and 8 on each side to the width, which makes 16.
    EXPECT_DOUBLE_EQ(plain.size().height(), plain.textRect(QPointF()).height() + 8);
    EXPECT_DOUBLE_EQ(plain.size().width(), plain.textRect(QPointF()).width() + 16);
    EXPECT_GT(withSymbol.size().width(), plain.size().width());
}

TEST_F(LiquidGlassTest, ALongBadgeWrapsItsCaptionWhereItIsTooNarrowAndNeverCutsAWord)
{
    const LiquidGlassBadge message{"The file \"holiday photo.png\" couldn't be opened.", "exclamationmark.triangle.fill",
                                   Qt::darkYellow};
    const QSizeF oneLine = message.size();
    // Offered just the width it needs, the caption must stay on one line; a rounding error here
    // would wrap it for nothing.
    EXPECT_EQ(message.size(oneLine.width()), oneLine);
    const double narrow = oneLine.width() / 2;
    const QSizeF wrapped = message.size(narrow);
    EXPECT_LE(wrapped.width(), narrow);
    EXPECT_GT(wrapped.height(), oneLine.height());
    // The padding of 8 on the right is kept when the caption wraps too.
    EXPECT_LE(message.textRect(QPointF(), narrow).right(), narrow - 8);
    // The narrowest badge holds its longest word whole on a line of its own.
    const QSizeF smallest = message.minimumSize();
    // This badge has the same symbol and colour and a single word as its caption, so symbol and
    // padding count on both sides of the comparison.
    const LiquidGlassBadge longestWord{"\"holiday", message.systemImage, message.color};
    EXPECT_GE(smallest.width(), longestWord.size().width());
    EXPECT_LT(smallest.width(), wrapped.width());
}

TEST_F(LiquidGlassTest, AGreenBadgeHasAGreenFillAtTwelvePercentInsideAGreenRimAtAQuarter)
{
    const QColor green(52, 199, 89);
    const LiquidGlassBadge badge{"DONE", "checkmark.circle.fill", green};
    EXPECT_EQ(badge.fillColor().rgb(), green.rgb());
    EXPECT_NEAR(badge.fillColor().alphaF(), 0.12, 0.005);
    EXPECT_EQ(badge.rimColor().rgb(), green.rgb());
    EXPECT_NEAR(badge.rimColor().alphaF(), 0.25, 0.005);

    QImage canvas(badge.size().toSize() + QSize(4, 4), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixels are read.
        QPainter painter(&canvas);
        badge.paint(&painter, QPointF(2, 2));
    }
    // The fill between symbol and caption is a faint green; the caption's strokes are solid green.
    bool solidGreen = false;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const QColor pixel = canvas.pixelColor(x, y);
            // The fill and the rim have alphas of about 31 and 64 out of 255 (0.12 and 0.25), far
            // below 240, so neither can pass for a solid stroke. The colour bounds leave room
            // around the green of (52, 199, 89).
            if (pixel.alpha() > 240 && pixel.green() > 150 && pixel.red() < 100)
                solidGreen = true;
        }
    }
    EXPECT_TRUE(solidGreen);
    // The badge is painted from y = 2, so row 3 lies just inside its top edge.
    const QColor centreOfCapsuleEdge = canvas.pixelColor(canvas.width() / 2, 3);
    EXPECT_GT(centreOfCapsuleEdge.green(), centreOfCapsuleEdge.red());
}

TEST_F(LiquidGlassTest, ACardThatMovesCastsTheSameShadowMovedWithIt)
{
    const LiquidGlassCard card = LiquidGlassCard::fromMetrics(Style::formatsPageCard);
    const auto render = [&](QPointF at) {
        QImage canvas(200, 150, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        card.paint(&painter, QRectF(at, QSizeF(100, 60)), lightPalette());
        return canvas;
    };
    const QImage first = render(QPointF(30, 30));
    const QImage moved = render(QPointF(50, 40));
    // Painting at the first place again, after another one, must give the identical image, so
    // nothing kept from the paint in between may show.
    const QImage again = render(QPointF(30, 30));
    EXPECT_EQ(first, again);
    // The probes lie below, left and right of the card, where only its shadow is painted. The card
    // moves from (30, 30) to (50, 40), so each probe moves by (20, 10) and must find exactly the
    // same pixel.
    for (const QPoint probe : {QPoint(80, 93), QPoint(25, 60), QPoint(134, 60)})
        EXPECT_EQ(first.pixel(probe), moved.pixel(probe + QPoint(20, 10))) << probe.x() << "," << probe.y();
}
