/*
 * Tests the drop zone from three sides: the texts derived from the held files, the look derived
 * from its state, and the widget itself under drags, pointer events and thumbnail answers. Dropped
 * files and thumbnails arrive asynchronously, so those tests wait on a condition with a time limit
 * instead of checking at once. The thumbnail tests give the Thumbnailer a render function of their
 * own, which lets them decide the picture by path and see what was requested.
 */
#include "PanelDragSupport.h"

#include "Features/MenuBarPanel/DropZoneContent.h"
#include "Features/MenuBarPanel/DropZoneLook.h"
#include "Features/MenuBarPanel/DropZoneView.h"
#include "Platform/Desktop/QtMainQueue.h"
#include "UI/Colors.h"

#include "Support/QtTestApplication.h"
#include "Support/TemporaryDirectory.h"

#include <QAccessible>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// One flat colour, so that a single pixel tells which file a thumbnail was made for.
QImage solid(QColor colour)
{
    QImage image(64, 48, QImage::Format_RGB888);
    image.fill(colour);
    return image;
}

} // namespace

class DropZoneTest : public testing::Test {
protected:
    // Widgets need the application object, and the test bodies create widgets.
    void SetUp() override { qtTestApplication(); }

    // Writes a one-byte file that is not a picture, so it suits tests where the content does not
    // matter or rendering is replaced. The stream is a temporary and closes at the end of its
    // statement, so the file is complete on return.
    fs::path file(const char* name)
    {
        const fs::path path = m_folder / name;
        std::ofstream(path) << "x";
        return path;
    }

    TemporaryDirectory m_folder;
    QtMainQueue m_mainQueue;
};

TEST_F(DropZoneTest, ContentFollowsTheNumberOfHeldFiles)
{
    struct Case {
        std::vector<fs::path> files;
        DropZoneContent expected;
    };
    // Three names are still listed in full. With four files the detail becomes "1.png, 2.png,
    // 3.png..." while the title and the last text go on counting all four.
    const Case cases[] = {
        {{}, {DropZoneContent::Kind::idle, "Drop files here", "Drag single or multiple files in one go", ""}},
        {{"/photos/holiday.heic"}, {DropZoneContent::Kind::oneFile, "holiday.heic", "", ""}},
        {{"/a/one.png", "/b/two.jpg", "/c/three.tif"},
         {DropZoneContent::Kind::severalFiles, "3 files selected", "one.png, two.jpg, three.tif", "3"}},
        {{"/a/1.png", "/a/2.png", "/a/3.png", "/a/4.png"},
         {DropZoneContent::Kind::severalFiles, "4 files selected", "1.png, 2.png, 3.png...", "4"}},
        {{"/a/1.png", "/a/2.png", "/a/3.png", "/a/4.png", "/a/5.png"},
         {DropZoneContent::Kind::severalFiles, "5 files selected", "1.png, 2.png, 3.png...", "5"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DropZoneContent::forFiles(c.files), c.expected) << c.expected.title.toStdString();
    }
}

// Assistive technology reads the zone as what it shows: the invitation, the file's name, or the count and names.
TEST_F(DropZoneTest, TheZoneIsNamedByWhatItShows)
{
    Thumbnailer thumbnailer;
    DropZoneView zone(m_mainQueue, thumbnailer, [](std::vector<fs::path>) {});
    const struct {
        std::vector<fs::path> files;
        const char* name;
    } cases[] = {
        {{}, "Drop files here. Drag single or multiple files in one go"},
        {{"/photos/holiday.heic"}, "holiday.heic"},
        {{"/a/one.png", "/b/two.jpg", "/c/three.tif"}, "3 files selected. one.png, two.jpg, three.tif"},
    };
    for (const auto& c : cases) {
        // One zone goes through all the cases, so the accessible name must change with the list
        // and not just be right at construction. Title and detail are joined by a full stop and a
        // space; a single file has no detail, so its name stands alone.
        zone.setDroppedFileURLs(c.files);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(&zone)->text(QAccessible::Name).toStdString(), c.name);
    }
}

TEST_F(DropZoneTest, ARealDropOfFileUrlsReachesTheOwnerAndTheZoneIsTargetedOnlyDuringTheDrag)
{
    // Listed in sorted order, because the delivered list is sorted before the comparison. The
    // space in "b b.jpg" has to survive the way into a URL and back.
    const std::vector<fs::path> files{file("a.png"), file("b b.jpg"), file("c.heic")};
    std::vector<fs::path> delivered;
    int deliveries = 0;
    Thumbnailer thumbnailer;
    DropZoneView zone(m_mainQueue, thumbnailer, [&](std::vector<fs::path> urls) {
        delivered = std::move(urls);
        ++deliveries;
    });
    zone.resize(300, 170);

    QMimeData data;
    setFileUrls(data, files);

    EXPECT_TRUE(dragOver(zone, data));
    EXPECT_TRUE(zone.isTargeted());
    // Waits for the exact end value, which is the scale the targeted look asks for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return zone.idleSymbolScale() == 1.15; }, 5000))
        << "the idle symbol grows while a file drag hovers";
    dropOn(zone, data);
    EXPECT_FALSE(zone.isTargeted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return deliveries == 1; }, 5000));
    // Loads complete in their own order; every file arrives once.
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, files);
}

TEST_F(DropZoneTest, ADragWithoutFileUrlsIsRefusedAndLeavesTheZoneAlone)
{
    Thumbnailer thumbnailer;
    int deliveries = 0;
    DropZoneView zone(m_mainQueue, thumbnailer, [&](std::vector<fs::path>) { ++deliveries; });
    zone.resize(300, 170);
    QMimeData web;
    // A URL alone is not enough: this one names a web address and not a file.
    web.setUrls({QUrl("https://example.invalid/picture.png")});
    EXPECT_FALSE(dragOver(zone, web));
    EXPECT_FALSE(zone.isTargeted());
    QMimeData text;
    // Looks like a path, but is offered as plain text and not as a URL.
    text.setText("/tmp/not-a-url.png");
    EXPECT_FALSE(dragOver(zone, text));
    // The drop is sent although the drag was refused, so the drop itself must ignore the data too.
    dropOn(zone, text);
    // Lets a delivery that was wrongly queued run before the count is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(deliveries, 0);
}

TEST_F(DropZoneTest, TheLookFollowsTargetingAndHovering)
{
    QPalette palette;
    // A fixed accent, so the comparisons below do not depend on the desktop's colours.
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    // The two flags are targeted, then hovered.
    const DropZoneLook resting = DropZoneLook::forState(palette, false, false);
    const DropZoneLook hovered = DropZoneLook::forState(palette, false, true);
    const DropZoneLook targeted = DropZoneLook::forState(palette, true, false);

    EXPECT_EQ(resting.idleSymbol, "square.and.arrow.down");
    EXPECT_TRUE(resting.dashedBorder);
    EXPECT_EQ(resting.borderWidth, 1);
    // The tolerance leaves room for alpha kept in 8 bits: 0.18 * 255 is 45.9, which as 46 reads
    // back as 0.1804.
    EXPECT_NEAR(resting.borderColor.alphaF(), 0.18, 0.005);
    EXPECT_EQ(resting.overlay.alpha(), 0);
    EXPECT_EQ(resting.idleSymbolScale, 1.0);

    EXPECT_NEAR(hovered.borderColor.alphaF(), 0.35, 0.005);
    EXPECT_NEAR(hovered.shadowColor.alphaF(), 0.08, 0.005);
    EXPECT_EQ(hovered.shadowRadius, 6);
    EXPECT_EQ(hovered.shadowOffset, 3);
    EXPECT_EQ(hovered.idleSymbolScale, 1.06);
    EXPECT_EQ(hovered.idleSymbolColor, Colors::primary(palette));

    EXPECT_EQ(targeted.idleSymbol, "arrow.down.doc.fill");
    EXPECT_FALSE(targeted.dashedBorder);
    EXPECT_EQ(targeted.borderWidth, 2);
    EXPECT_EQ(targeted.borderColor, palette.color(QPalette::Highlight));
    // rgb() leaves the alpha out, so this compares the tint and the next line its strength.
    EXPECT_EQ(targeted.overlay.rgb(), palette.color(QPalette::Highlight).rgb());
    EXPECT_NEAR(targeted.overlay.alphaF(), 0.12, 0.005);
    EXPECT_EQ(targeted.shadowColor.rgb(), palette.color(QPalette::Highlight).rgb());
    EXPECT_EQ(targeted.idleSymbolColor, palette.color(QPalette::Highlight));
    EXPECT_EQ(targeted.idleSymbolScale, 1.15);
}

TEST_F(DropZoneTest, ThePointerEnteringAndLeavingSetsTheHoverFlag)
{
    Thumbnailer thumbnailer;
    DropZoneView zone(m_mainQueue, thumbnailer, {});
    zone.resize(300, 170);
    zone.show();
    // Sent by hand, so the test does not depend on where the real pointer is. sendEvent() returns
    // after the event is handled, and the flag can be read straight away.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(&zone, &enter);
    EXPECT_TRUE(zone.isHovered());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&zone, &leave);
    EXPECT_FALSE(zone.isHovered());
}

TEST_F(DropZoneTest, ALateThumbnailNeverShowsBesideAnotherFile)
{
    const fs::path first = file("first.png");
    const fs::path unreadable = file("unreadable.png");
    const fs::path third = file("third.png");
    Thumbnailer thumbnailer(nullptr, [&](const fs::path& path, int) {
        // A null image stands for a file that has no thumbnail.
        if (path == unreadable)
            return QImage();
        // Red marks the first file and green the third, so the colour shown later tells whose
        // answer it was.
        return solid(path == first ? Qt::red : Qt::green);
    });
    DropZoneView zone(m_mainQueue, thumbnailer, {});

    // The first file's answer is still on its way when the list changes to a file without a thumbnail.
    zone.setDroppedFileURLs({first});
    // No events are processed between the two calls, so the first answer cannot have reached the
    // zone yet.
    zone.setDroppedFileURLs({unreadable});
    EXPECT_TRUE(zone.thumbnailImage().isNull()) << "the list changed: the old thumbnail is gone";

    // Answers come back in request order, so once a later request is answered both earlier ones have been too.
    QObject sentinel;
    bool sentinelAnswered = false;
    thumbnailer.request(third, QSizeF(8, 8), 1.0, &sentinel,
                        [&](Thumbnailer::Tag, QImage) { sentinelAnswered = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentinelAnswered; }, 5000));
    EXPECT_TRUE(zone.thumbnailImage().isNull()) << "the first file's picture must not stand beside another name";
    EXPECT_EQ(zone.content().title, "unreadable.png");

    // Shows that this zone does display thumbnails, so the null images above were not simply a
    // picture that could not arrive. Green also rules out the first file's late answer.
    zone.setDroppedFileURLs({third});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !zone.thumbnailImage().isNull(); }, 5000));
    EXPECT_EQ(zone.thumbnailImage().pixelColor(0, 0), QColor(Qt::green));
}

TEST_F(DropZoneTest, AFileWithoutThumbnailShowsThePlaceholder)
{
    // Atomic, so the render function may raise it on another thread while the test waits on it.
    std::atomic<int> rendered = 0;
    Thumbnailer thumbnailer(nullptr, [&](const fs::path&, int) {
        ++rendered;
        return QImage();
    });
    DropZoneView zone(m_mainQueue, thumbnailer, {});
    zone.setDroppedFileURLs({file("broken.png")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return rendered.load() == 1; }, 5000));
    // Rendering has finished, but the answer may still be queued; it must be handled before the
    // null check means anything.
    QCoreApplication::processEvents();
    EXPECT_TRUE(zone.thumbnailImage().isNull());
    EXPECT_EQ(zone.content().kind, DropZoneContent::Kind::oneFile);
}

TEST_F(DropZoneTest, ThumbnailsAreAskedAtOneHundredTwentyEightPointsTimesTheScreensScale)
{
    std::atomic<int> askedPixels = 0;
    Thumbnailer thumbnailer(nullptr, [&](const fs::path&, int maxPixelSize) {
        askedPixels = maxPixelSize;
        return solid(Qt::blue);
    });
    DropZoneView zone(m_mainQueue, thumbnailer, {});
    zone.setDroppedFileURLs({file("one.png")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !zone.thumbnailImage().isNull(); }, 5000));
    // On a screen of scale 2 this is 128 * 2 = 256 pixels.
    EXPECT_EQ(askedPixels.load(), static_cast<int>(128 * Thumbnailer::mainScreenScale()));
    EXPECT_EQ(Thumbnailer::screenScale(nullptr), 2.0) << "without a screen, thumbnails are made for scale 2";
}
