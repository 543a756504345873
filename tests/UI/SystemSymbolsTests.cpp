/*
 * Checks that symbol names resolve to installed icons and that drawing them gives a visible shape
 * in the requested colour. One parameterised test runs once per name in the table, while two plain
 * tests cover an unknown name and coloured painting. Results are judged by counting pixels above
 * an alpha limit, so no reference images are needed. Each test obtains the Qt application before
 * it touches icons.
 */
#include "UI/SystemSymbols.h"

#include "Support/QtTestApplication.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace {

// Every symbol name the views of the panel and the main window draw.
const char* const symbolsUsedByViews[] = {
    "apple.logo", "arrow.down.circle.fill", "arrow.down.doc.fill", "arrow.triangle.2.circlepath.circle.fill",
    "arrow.up.doc.fill", "arrow.up.forward.square", "aspectratio.fill", "bookmark.fill", "camera.fill",
    "checkmark.circle", "checkmark.circle.fill", "clock.fill", "cpu.fill", "doc.fill", "doc.richtext.fill",
    "exclamationmark.triangle.fill", "folder.fill", "gearshape.fill", "globe", "list.bullet.rectangle", "number",
    "photo.fill", "photo.on.rectangle", "pin", "pin.fill", "play.fill", "play.rectangle", "plus.circle.fill",
    "rectangle.stack", "slider.horizontal.3", "sparkles", "square.and.arrow.down", "square.and.pencil",
    "square.grid.3x3", "square.stack.3d.up.fill", "tray", "xmark.circle.fill",
};

// Pixels with alpha 129 or more count, so faint antialiased edges are left out. A null image has
// zero height and gives 0.
int opaquePixels(const QImage& mask)
{
    int count = 0;
    for (int y = 0; y < mask.height(); ++y) {
        for (int x = 0; x < mask.width(); ++x)
            count += qAlpha(mask.pixel(x, y)) > 128 ? 1 : 0;
    }
    return count;
}

} // namespace

class SystemSymbolsTest : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override { qtTestApplication(); }
};

TEST_P(SystemSymbolsTest, EverySymbolTheViewsUseHasAnInstalledIconThatDrawsAShape)
{
    const QString name = QString::fromLatin1(GetParam());
    EXPECT_FALSE(SystemSymbols::themeIconName(name).isEmpty()) << GetParam();
    EXPECT_FALSE(SystemSymbols::icon(name).isNull()) << GetParam();
    const QImage mask = SystemSymbols::mask(name, 32);
    // Stops this case here, since the size and pixel checks mean nothing on a null mask.
    ASSERT_FALSE(mask.isNull()) << GetParam();
    EXPECT_EQ(mask.size(), QSize(32, 32));
    // A real shape covers some of the square but not all of it.
    const int opaque = opaquePixels(mask);
    EXPECT_GT(opaque, 20) << GetParam();
    EXPECT_LT(opaque, 32 * 32) << GetParam();
}

// Adding a name to the array is enough to get another test case.
INSTANTIATE_TEST_SUITE_P(UsedByViews, SystemSymbolsTest, testing::ValuesIn(symbolsUsedByViews));

TEST(SystemSymbols, AnUnknownNameHasNoIconAndDrawsNothing)
{
    qtTestApplication();
    EXPECT_TRUE(SystemSymbols::themeIconName("no.such.symbol").isEmpty());
    EXPECT_TRUE(SystemSymbols::mask("no.such.symbol", 16).isNull());
}

TEST(SystemSymbols, ASymbolIsPaintedInTheRequestedColourOnly)
{
    qtTestApplication();
    QImage canvas(40, 40, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        // The inner scope destroys the painter, which ends painting before the canvas is read.
        QPainter painter(&canvas);
        SystemSymbols::paint(&painter, "gearshape.fill", QRectF(4, 4, 32, 32), QColor(255, 0, 0));
    }
    int red = 0;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const QColor pixel = canvas.pixelColor(x, y);
            // Skips the background and soft edges, where premultiplied storage can round the
            // colour channels.
            if (pixel.alpha() < 250)
                continue;
            EXPECT_EQ(pixel.red(), 255);
            EXPECT_EQ(pixel.green(), 0);
            ++red;
        }
    }
    EXPECT_GT(red, 50);
}
