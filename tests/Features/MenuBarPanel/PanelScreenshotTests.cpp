/*
 * Renders the menu bar panel in five states, light and dark, and pastes the pictures side by side
 * over a painted backdrop into one PNG for a person to judge. Each state gets its own panel, but
 * they all share the fixture's settings store, so the order of store changes and shots matters.
 * Waits before some shots let animations and the thumbnail finish. The only automatic checks on
 * the picture itself are a few alpha values of the idle panel.
 */
#include "PanelDragSupport.h"
#include "PanelWidgetTest.h"

#include "Features/MenuBarPanel/DropZoneView.h"
#include "Features/MenuBarPanel/MenuBarPanelView.h"
#include "Features/MenuBarPanel/SmartDefaultButton.h"

#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QRadialGradient>
#include <QTest>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(30, 30, 32));
    palette.setColor(QPalette::WindowText, QColor(245, 245, 247));
    palette.setColor(QPalette::Text, QColor(245, 245, 247));
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    return palette;
}

QPalette lightPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(246, 246, 248));
    palette.setColor(QPalette::WindowText, QColor(28, 28, 30));
    palette.setColor(QPalette::Text, QColor(28, 28, 30));
    palette.setColor(QPalette::Highlight, QColor(0, 122, 255));
    return palette;
}

// A colourful desktop behind the panels, so their translucency shows.
void paintBackdrop(QPainter& painter, const QRect& area)
{
    QLinearGradient sky(area.topLeft(), area.bottomRight());
    sky.setColorAt(0, QColor(255, 159, 120));
    sky.setColorAt(0.5, QColor(190, 110, 200));
    sky.setColorAt(1, QColor(60, 90, 200));
    painter.fillRect(area, sky);
    // The centre comes from the area's size alone, so the glow sits at 70% across and 30% down
    // only for an area that starts at 0,0, as the one caller's does.
    QRadialGradient glow(QPointF(area.width() * 0.7, area.height() * 0.3), area.width() * 0.4);
    glow.setColorAt(0, QColor(255, 240, 180, 200));
    glow.setColorAt(1, QColor(255, 240, 180, 0));
    painter.fillRect(area, glow);
}

// A small photo-like picture for the one-file thumbnail.
fs::path writePhoto(const fs::path& path)
{
    QImage image(600, 400, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 400);
    sky.setColorAt(0, QColor(70, 140, 230));
    sky.setColorAt(1, QColor(250, 200, 140));
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(40, 110, 60));
    painter.setPen(Qt::NoPen);
    // Both hills are centred below the picture's bottom edge at 400, so only their tops show: this
    // one begins at 420 - 140 = 280, the next at 430 - 120 = 310.
    painter.drawEllipse(QPointF(150, 420), 300, 140);
    painter.drawEllipse(QPointF(480, 430), 260, 120);
    painter.setBrush(QColor(255, 236, 150));
    painter.drawEllipse(QPointF(460, 110), 45, 45);
    // Painting has to be over before the image is written out.
    painter.end();
    image.save(QString::fromStdString(path.string()), "JPEG", 90);
    return path;
}

} // namespace

class PanelScreenshotTest : public PanelWidgetTest {
protected:
    std::unique_ptr<MenuBarPanelView> makePanel(const QPalette& palette)
    {
        // The callbacks are left empty because these panels are only looked at. The store is the
        // fixture's, shared with every other panel of the test.
        auto panel = std::make_unique<MenuBarPanelView>(
            *m_store, MenuBarPanelView::Callbacks{},
            MenuBarPanelView::Environment{m_mainQueue, m_thumbnailer, PanelBatchServices{}});
        panel->setPalette(palette);
        panel->setAttribute(Qt::WA_TranslucentBackground);
        panel->show();
        return panel;
    }

    void drop(MenuBarPanelView& panel, const std::vector<fs::path>& files)
    {
        dropOnPanel(panel, files);
        panel.adjustSize();
    }

};

TEST_F(PanelScreenshotTest, RendersThePanelInItsMainStatesForAPersonToLookAt)
{
    constexpr double scale = 2.0;
    std::vector<QImage> shots;
    // Each panel is drawn as soon as it is set up, with the settings of that moment.
    const auto shoot = [&](MenuBarPanelView& panel) {
        panel.adjustSize();
        // The image is sized in device pixels, while the ratio set below lets painting go on in
        // logical ones: a 300 by 200 panel gives a 600 by 400 image.
        QImage shot(panel.size() * scale, QImage::Format_ARGB32_Premultiplied);
        shot.setDevicePixelRatio(scale);
        shot.fill(Qt::transparent);
        QPainter painter(&shot);
        // DrawChildren without DrawWindowBackground keeps Qt from filling the window colour first,
        // so whatever the panel leaves unpainted stays transparent. The alpha checks at the end
        // depend on that.
        panel.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
        shots.push_back(shot);
    };

    const auto idleLight = makePanel(lightPalette());
    shoot(*idleLight);

    // A file drag over an empty panel.
    const auto targetedLight = makePanel(lightPalette());
    QMimeData dragged;
    setFileUrls(dragged, {file("dragged.png")});
    dragOver(*targetedLight->dropZone(), dragged);
    // The symbol grows over several frames, so a shot taken right after the drag event would catch
    // it halfway.
    ASSERT_TRUE(QTest::qWaitFor([&] { return targetedLight->dropZone()->idleSymbolScale() == 1.15; }, 5000));
    shoot(*targetedLight);

    const auto severalLight = makePanel(lightPalette());
    drop(*severalLight, {file("IMG_2041.HEIC"), file("screenshot.png"), file("scan-page-1.tiff"), file("more.jpg")});
    shoot(*severalLight);

    // From here on the shared store differs. The light panels are already stored as images, so the
    // change cannot reach their pictures.
    m_store->setSelectedFormat(OutputFormat::jpg);
    const auto oneDark = makePanel(darkPalette());
    drop(*oneDark, {writePhoto(m_folder / "meadow at sunset.jpg")});
    // The thumbnail may arrive after the files are listed, so it needs a wait of its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !oneDark->dropZone()->thumbnailImage().isNull(); }, 10000));
    shoot(*oneDark);

    m_store->setActiveTask(OperationTask::compressFile);
    const auto severalDark = makePanel(darkPalette());
    drop(*severalDark, {file("a.png"), file("b.png"), file("c.png")});
    // The pointer over the action button.
    SmartDefaultButton* button = severalDark->actionButton();
    QEnterEvent pointer(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(button, &pointer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->buttonScale() == button->targetButtonScale(); }, 5000));
    shoot(*severalDark);

    constexpr int gap = 24;
    // One gap stands before the first shot and one after each: five shots 300 wide give 24 + 5 *
    // 324 = 1644. The height is that of the tallest shot plus a gap above and below.
    int width = gap;
    int height = 0;
    for (const QImage& shot : shots) {
        width += shot.deviceIndependentSize().toSize().width() + gap;
        height = std::max(height, shot.deviceIndependentSize().toSize().height());
    }
    height += 2 * gap;

    QImage canvas(QSize(width, height) * scale, QImage::Format_ARGB32_Premultiplied);
    canvas.setDevicePixelRatio(scale);
    {
        // The inner block destroys this painter before the canvas is saved.
        QPainter painter(&canvas);
        paintBackdrop(painter, QRect(0, 0, width, height));
        int x = gap;
        for (const QImage& shot : shots) {
            painter.drawImage(QPoint(x, gap), shot);
            x += shot.deviceIndependentSize().toSize().width() + gap;
        }
    }

    const fs::path artifact = testArtifactsDirectory() / "menu-bar-panel.png";
    ASSERT_TRUE(canvas.save(QString::fromStdString(artifact.string())));
    // The card is translucent: over the backdrop a card pixel is neither the opaque window colour nor the backdrop,
    // and it stays light. Outside the card the shot is transparent.
    const QImage& idle = shots.front();
    // pixelColor counts device pixels, and so does idle.width(). The row is therefore scaled by
    // hand: 60 logical pixels down is row 120.
    const QColor cardPixel = idle.pixelColor(QPoint(idle.width() / 2, static_cast<int>(60 * scale)));
    EXPECT_GT(cardPixel.alpha(), 150);
    EXPECT_LT(cardPixel.alpha(), 255);
    EXPECT_EQ(idle.pixelColor(0, 0).alpha(), 0);
}
