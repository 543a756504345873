/*
 * Drives a real, shown main window over a store kept in a temporary folder, then checks what its
 * widgets hold and what they draw. The tests change the store or click a widget, let the events
 * run, and read the current page again, since a tab switch replaces the page widget. Layout tests
 * compare widget geometry in page coordinates; colour tests grab the window as a picture and
 * measure it. Palette tests change the application's palette, which the whole process shares, and
 * put the first one back at the end.
 */
#include "Features/MainWindow/Formats/FormatsView.h"
#include "Features/MainWindow/MainWindowView.h"
#include "Features/MainWindow/PageWidgets.h"
#include "Features/MainWindow/Presets/PresetsView.h"
#include "Features/MainWindow/Presets/OptionButtonRow.h"
#include "Features/MainWindow/Presets/ResizeOptionsView.h"
#include "Features/MainWindow/Presets/SavedPresetsCard.h"
#include "Features/MainWindow/Presets/SelectableOptionButton.h"
#include "Features/MainWindow/Presets/SizeModeView.h"
#include "Features/MainWindow/Queue/QueueRowView.h"
#include "Features/MainWindow/Queue/QueueView.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/ManualMainQueue.h"
#include "Platform/Desktop/Thumbnailer.h"
#include "Platform/UserDefaults/UserDefaults.h"
#include "Support/AccentPalettes.h"
#include "Support/DarkPalette.h"
#include "Support/DrawnContrast.h"
#include "Support/TemporaryDirectory.h"
#include "UI/Colors.h"
#include "UI/LiquidGlassBadgeWidget.h"
#include "UI/SegmentedControl.h"
#include "UI/StyledLabel.h"
#include "WidgetTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QListWidget>
#include <QScrollArea>
#include <QTest>
#include <QPointer>
#include <QSplitter>

#include <gtest/gtest.h>

namespace {

// Gives each test its own folder, store and shown window, so queue items, presets and the chosen
// tab do not carry over from one test to the next.
class MainWindowViewTest : public testing::Test {
protected:
    // The defaults live in the test's temporary folder, so the store starts without settings and
    // leaves the user's own alone. The application object has to exist before the first widget is
    // built, hence its place ahead of the view.
    MainWindowViewTest() : m_defaults(QString::fromStdString(m_folder.path().string())), m_store(m_defaults)
    {
        testApplication();
        // These tests press no "Process All": the batch needs nothing beyond the store and the queue.
        MainWindowBatch batch({m_store, m_mainQueue, BatchServices{}});
        m_view = std::make_unique<MainWindowView>(MainWindowServices{m_store, batch, {}, m_thumbnails});
        m_view->resize(880, 600);
        m_view->show();
        processEvents();
    }

    // The search goes through all descendants of the page, hidden badges included, and leaves the
    // page widget itself out.
    QStringList badgeTexts(QWidget* page) const
    {
        QStringList texts;
        for (LiquidGlassBadgeWidget* badge : page->findChildren<LiquidGlassBadgeWidget*>())
            texts << badge->badge().text;
        return texts;
    }

    // Queues files in `folder` in each state a row shows: queued, processing, completed and failed; the photo, queued
    // first, gets a thumbnail.
    void queueFilesInEachState(const TemporaryDirectory& folder)
    {
        // Only the photo is written to disk; the other files are just paths. It is therefore the
        // one row that can get a thumbnail.
        QImage picture(90, 60, QImage::Format_RGB32);
        picture.fill(QColor(70, 130, 200));
        const std::filesystem::path photo = folder / "holiday-photo.png";
        picture.save(QString::fromStdString(photo.string()));
        m_store.addFilesToQueue({photo, folder / "scan.tiff", folder / "notes.heic"});
        // A copy, with the newest file first: notes.heic at 0, scan.tiff at 1, the photo at 2. Its
        // ids stay usable after logo.bmp goes in and shifts the positions in the store.
        const std::vector<QueueItem> items = m_store.queueItems();
        m_store.updateQueueItem(items[0].id, [](QueueItem& item) {
            item.status = QueueItemStatus::failed("Could not decode image pixels from notes.heic");
        });
        // Added on its own, so it becomes the new front item and the next update reaches it
        // through index 0. The photo is left as it was, which gives the queued state.
        m_store.addFilesToQueue({folder / "logo.bmp"});
        m_store.updateQueueItem(m_store.queueItems()[0].id,
                                [](QueueItem& item) { item.status = QueueItemStatus::processing(0, 1); });
        m_store.updateQueueItem(items[1].id, [&](QueueItem& item) {
            item.status = QueueItemStatus::completed(folder / "scan.jpg");
            item.originalSizeBytes = 2400000;
            item.convertedSizeBytes = 480000;
        });
    }

    // Waits until the queue page shows the photo's thumbnail.
    void waitForThePhotosThumbnail() const
    {
        // Needs the queue tab to be current already. A failed assertion here leaves only this
        // helper, and the calling test goes on.
        auto* queue = qobject_cast<QueueView*>(m_view->currentPage());
        ASSERT_NE(queue, nullptr);
        // The newest file is listed first, so the photo, added first of all, is the last row.
        QueueRowView* photoRow = queue->rows().back();
        // Runs the event loop while it waits, up to ten seconds, because the thumbnail arrives
        // some time after the row is built.
        EXPECT_TRUE(QTest::qWaitFor([&] { return photoRow->hasThumbnail(); }, 10000));
    }

    // Members are destroyed in reverse order: the view goes first, while the store and the
    // thumbnailer handed to it still exist, and the folder goes last, after the defaults that live
    // in it.
    TemporaryDirectory m_folder;
    UserDefaults m_defaults;
    ConversionSettingsStore m_store;
    ManualMainQueue m_mainQueue;
    Thumbnailer m_thumbnails;
    std::unique_ptr<MainWindowView> m_view;
};

TEST_F(MainWindowViewTest, theSidebarListsThePagesAndFollowsTheStore)
{
    QListWidget* sidebar = m_view->sidebar();
    ASSERT_EQ(sidebar->count(), 3);
    EXPECT_EQ(sidebar->item(0)->text(), "Presets");
    EXPECT_EQ(sidebar->item(1)->text(), "Queue");
    EXPECT_EQ(sidebar->item(2)->text(), "Formats");
    EXPECT_EQ(sidebar->currentRow(), 0);
    EXPECT_NE(qobject_cast<PresetsView*>(m_view->currentPage()), nullptr);

    // First the sidebar drives the store, then the store drives the sidebar. Both directions must
    // end with the selected row, the stored tab and the page in agreement.
    sidebar->setCurrentRow(2);
    EXPECT_EQ(m_store.activeSidebarTab(), SidebarTab::formats);
    EXPECT_NE(qobject_cast<FormatsView*>(m_view->currentPage()), nullptr);

    m_store.setActiveSidebarTab(SidebarTab::queue);
    EXPECT_EQ(sidebar->currentRow(), 1);
    EXPECT_NE(qobject_cast<QueueView*>(m_view->currentPage()), nullptr);
}

TEST_F(MainWindowViewTest, everySwitchBuildsThePageAfreshWithItsAlertClosed)
{
    auto* presets = qobject_cast<PresetsView*>(m_view->currentPage());
    ASSERT_NE(presets, nullptr);
    presets->openSavePresetAlert();
    ASSERT_TRUE(presets->isShowingSavePresetAlert());
    // A QPointer turns null when its widget is deleted, which lets the test see that the old page
    // is really gone and not just hidden.
    QPointer<QWidget> old = presets;
    // A setting in the store must outlive the page, whereas the open alert belongs to the page and
    // must not.
    m_store.setSelectedFormat(OutputFormat::tiff);
    m_store.setActiveSidebarTab(SidebarTab::formats);
    m_store.setActiveSidebarTab(SidebarTab::presets);
    // Lets a deletion that was put off to the event loop take place before the pointer is checked.
    processEvents();
    EXPECT_TRUE(old.isNull());
    auto* fresh = qobject_cast<PresetsView*>(m_view->currentPage());
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->isShowingSavePresetAlert());
    EXPECT_TRUE(fresh->newPresetName().isEmpty());
    EXPECT_EQ(m_store.selectedFormat(), OutputFormat::tiff);
}

TEST_F(MainWindowViewTest, neverLaysOutSmallerThanItsMinimumAndKeepsTheSidebarWithinItsLimits)
{
    EXPECT_EQ(m_view->minimumSize(), QSize(820, 540));
    EXPECT_EQ(m_view->sidebar()->minimumWidth(), 190);
    EXPECT_EQ(m_view->sidebar()->maximumWidth(), 250);
    auto* splitter = m_view->findChild<QSplitter*>();
    ASSERT_NE(splitter, nullptr);
    // Asks for 400 pixels, well over the limit, so the splitter has to hold the sidebar at 250 or
    // less.
    splitter->setSizes({400, 480});
    EXPECT_LE(m_view->sidebar()->width(), 250);
    splitter->setSizes({100, 780});
    processEvents();
    // Asked for 100, less than the minimum of 190, the splitter may fold the sidebar away to 0 or
    // keep it at 190 or more. A width in between would cut its rows.
    EXPECT_TRUE(m_view->sidebar()->width() == 0 || m_view->sidebar()->width() >= 190);
}

TEST_F(MainWindowViewTest, aClickOnTheSidebarsEmptySpaceKeepsItsPageSelected)
{
    QListWidget* sidebar = m_view->sidebar();
    // Three short rows end well above the foot of the list, so a point 10 pixels from its lower
    // edge lies on no item.
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, QPoint(sidebar->width() / 2, sidebar->height() - 10));
    processEvents();
    ASSERT_EQ(sidebar->selectedItems().size(), 1);
    EXPECT_EQ(sidebar->selectedItems().front(), sidebar->item(0));
    EXPECT_EQ(m_store.activeSidebarTab(), SidebarTab::presets);
}

TEST_F(MainWindowViewTest, atItsNarrowestEveryPageFitsItsColumnAndNoTextIsCut)
{
    m_store.addFilesToQueue({m_folder / "a photo with a rather long name.png"});
    m_store.addFilesToQueue({m_folder / "a scan with a long name too.png"});
    // The file added last is at the front, so this fails the scan and leaves the first photo
    // queued.
    m_store.updateQueueItem(m_store.queueItems().front().id, [](QueueItem& item) {
        item.status = QueueItemStatus::failed("The file \"a scan with a long name too.png\" couldn't be opened.");
    });
    // Completed under a 1000 KB target: one drawn smaller to meet it, one that missed it.
    const auto complete = [this](const std::string& name, int64_t converted, std::optional<PixelSize> reduced) {
        m_store.addFilesToQueue({m_folder / (name + ".png")});
        m_store.updateQueueItem(m_store.queueItems().front().id, [&](QueueItem& item) {
            item.status = QueueItemStatus::completed(m_folder / (name + ".jpg"));
            item.originalSizeBytes = 12345678;
            item.convertedSizeBytes = converted;
            item.conversionTargetKB = 1000;
            item.reducedPixelSize = reduced;
        });
    };
    complete("a large photograph from the camera", 1234567, PixelSize{12345, 6789});
    complete("a noisy picture that missed its target", 2345678, std::nullopt);
    m_view->resize(MainWindowView::minimumWidth, MainWindowView::minimumHeight);
    auto* splitter = m_view->findChild<QSplitter*>();
    ASSERT_NE(splitter, nullptr);
    // Takes the widest sidebar in the smallest window, which leaves the page the least room: with
    // a window of 820 and a sidebar of 250, about 570 pixels. The sizes asked for add up to more
    // than the window has, and the splitter fits them to it.
    splitter->setSizes({MainWindowView::sidebarMaximumWidth, MainWindowView::minimumWidth});
    processEvents();
    // The rest proves nothing about the narrowest page unless the sidebar really took its full
    // width.
    ASSERT_EQ(m_view->sidebar()->width(), MainWindowView::sidebarMaximumWidth);
    for (SidebarTab tab : allCases<SidebarTab>()) {
        m_store.setActiveSidebarTab(tab);
        processEvents();
        QWidget* page = m_view->currentPage();
        const std::string name(rawValue(tab));
        saveScreenshot(m_view.get(), "main-window-narrowest-" + QString::fromUtf8(rawValue(tab)).toLower());
        EXPECT_LE(page->minimumSizeHint().width(), page->width()) << name;
        // Scrolling pages and lists scroll up and down only.
        QList<QScrollArea*> scrolls = page->findChildren<QScrollArea*>();
        // The search for children leaves out the page itself, so a page that is a scroll area has
        // to be added by hand.
        if (auto* scroll = qobject_cast<QScrollArea*>(page))
            scrolls.append(scroll);
        for (const QScrollArea* scroll : scrolls) {
            // Content that needs more width than the viewport has would be cut off at the side or
            // call for sideways scrolling.
            EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width()) << name;
        }
        for (const QLabel* label : page->findChildren<QLabel*>()) {
            // A hidden label may never have been laid out, so its width says nothing about whether
            // its text fits.
            if (label->isVisible() && !label->text().isEmpty()) {
                EXPECT_GE(label->width(), label->minimumSizeHint().width())
                    << name << ": " << label->text().toStdString();
            }
        }
    }
}

TEST_F(MainWindowViewTest, noPageNamesAnotherPlatformsDesktop)
{
    // The texts a person reads on every page, the empty queue's included: labels, badges, buttons and tooltips.
    const QStringList foreign = {"Finder", "menu bar", "Dock", "macOS", "System Settings", "System Preferences"};
    for (SidebarTab tab : allCases<SidebarTab>()) {
        m_store.setActiveSidebarTab(tab);
        processEvents();
        QWidget* page = m_view->currentPage();
        QStringList texts = badgeTexts(page);
        // Tooltips can sit on any widget, so all descendants are visited; the casts then pick out
        // the two kinds that also carry a text of their own.
        for (const QWidget* widget : page->findChildren<QWidget*>()) {
            texts << widget->toolTip();
            if (const auto* label = qobject_cast<const QLabel*>(widget))
                texts << label->text();
            if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
                texts << button->text();
        }
        for (const QString& text : texts) {
            // The match is on any part of the text and ignores case, so a harmless word such as
            // "docked" would fail as well.
            for (const QString& name : foreign)
                EXPECT_FALSE(text.contains(name, Qt::CaseInsensitive)) << text.toStdString();
        }
    }
}

TEST_F(MainWindowViewTest, rowsLineUpWithTheTitlesAndButtonsAboveThem)
{
    // The saved presets' cards start where the card's title does.
    auto* presets = qobject_cast<QScrollArea*>(m_view->currentPage());
    ASSERT_NE(presets, nullptr);
    auto* saved = presets->findChild<SavedPresetsCard*>();
    ASSERT_NE(saved, nullptr);
    ASSERT_FALSE(saved->rows().empty());
    // A row's widget is larger than the card drawn in it, by the room its shadow needs. The
    // visible edge therefore lies this far inside the widget, and the comparison has to use that
    // edge.
    const QMargins presetRoom = shadowRoom(Style::savedPresetRow);
    const QWidget* firstPreset = saved->rows().front();
    // Where the text of a card's title row starts, in `page`'s coordinates.
    const auto titleLeft = [&](const QString& text) {
        for (const QLabel* label : presets->findChildren<QLabel*>()) {
            if (label->text() == text) {
                const QWidget* titleRow = label->parentWidget();
                // The layout's contents rectangle leaves out the row's margins, and its corner is
                // in the title row's own coordinates, hence the mapping from there to the page.
                return titleRow->mapTo(presets, titleRow->layout()->contentsRect().topLeft()).x();
            }
        }
        ADD_FAILURE() << "no title " << text.toStdString();
        return -1;
    };
    EXPECT_EQ(firstPreset->mapTo(presets, QPoint(presetRoom.left(), 0)).x(), titleLeft("Saved Presets"));
    // So do the pills, whose room for their lift reaches past them.
    for (const auto& [pills, title] :
         {std::pair{presets->findChild<SizeModeView*>()->pillRow(), QString("Compression Mode & Target Size")},
          std::pair{presets->findChild<ResizeOptionsView*>()->pillRow(), QString("Max Dimension & Scaling")}}) {
        // The first pill stands for its row. Its drawn edge is room() pixels inside the widget, so
        // that point is compared and not the widget's own left side.
        const SelectableOptionButton* first = pills->buttons().front();
        EXPECT_EQ(first->mapTo(presets, QPoint(first->room(), 0)).x(), titleLeft(title)) << title.toStdString();
    }
    // The mode control starts there too, as wide as it may be.
    const SegmentedControl* mode = presets->findChild<SizeModeView*>()->modeControl();
    EXPECT_EQ(mode->mapTo(presets, QPoint()).x(), titleLeft("Compression Mode & Target Size"));
    // Having the right start is not enough: a control squeezed by its neighbours would pass the
    // check above and fail this one.
    EXPECT_EQ(mode->width(), mode->maximumWidth());

    // The queue's rows end where the header's buttons do, beside the scroll bar.
    m_store.addFilesToQueue({m_folder / "photo.png"});
    m_store.setActiveSidebarTab(SidebarTab::queue);
    processEvents();
    auto* queue = qobject_cast<QueueView*>(m_view->currentPage());
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(queue->rows().size(), 1u);
    const QueueRowView* row = queue->rows().front();
    const QWidget* clear = queue->clearQueueButton();
    // The visible right edge is the widget's width less the shadow room. The hovered style's room
    // counts even at rest, since a row keeps it free for the time the pointer is over it.
    const int rowRight = row->mapTo(queue, QPoint(row->width() - shadowRoom(Style::queueRowHovered).right(), 0)).x();
    EXPECT_EQ(rowRight, clear->mapTo(queue, QPoint(clear->width(), 0)).x());
}

TEST_F(MainWindowViewTest, theFormatsPageCountsItsTables)
{
    m_store.setActiveSidebarTab(SidebarTab::formats);
    processEvents();
    const QStringList badges = badgeTexts(m_view->currentPage());
    // The counts are written out, so a format added to or taken from a table fails here until the
    // number is changed too.
    EXPECT_TRUE(badges.contains("11 SUPPORTED"));
    EXPECT_TRUE(badges.contains("5 AVAILABLE"));
    QStringList labels;
    for (QLabel* label : m_view->currentPage()->findChildren<QLabel*>())
        labels << label->text();
    EXPECT_TRUE(labels.contains("Supported Formats"));
    EXPECT_TRUE(labels.contains(QString::fromUtf8("RAW \u2014 DNG")));
    EXPECT_TRUE(labels.contains("Engine Details"));
}

// The pages read well in light and dark, whatever the accent and on a grey dark desktop: every text, the segments of
// a picker whether chosen or not and the badges' small bold captions included, stands out 4.5:1 from what it is
// drawn on, as a person sees them.
TEST_F(MainWindowViewTest, thePagesTextsAndBadgesAreReadableInLightDarkAndAccentPalettes)
{
    // Kept to build the other palettes from and to put back at the end, as later tests in this
    // process share the application's palette.
    const QPalette light = QApplication::palette();
    // The height gives long pages room to show without scrolling. A label outside the viewport
    // would not be in the grabbed picture, and its area would measure something else.
    m_view->resize(1000, 2200);
    TemporaryDirectory files;
    // The entry with files comes last, because the queue stays filled once they are added and
    // "queue-empty" needs it empty.
    const struct {
        const char* what;
        SidebarTab tab;
        CompressionMode mode;
        bool withFiles;
    } pages[] = {
        {"formats", SidebarTab::formats, CompressionMode::targetKB, false},
        {"presets", SidebarTab::presets, CompressionMode::targetKB, false},
        {"presets-quality", SidebarTab::presets, CompressionMode::quality, false},
        {"queue-empty", SidebarTab::queue, CompressionMode::targetKB, false},
        {"queue", SidebarTab::queue, CompressionMode::targetKB, true},
    };
    for (const auto& page : pages) {
        if (page.withFiles)
            queueFilesInEachState(files);
        m_store.setActiveSidebarTab(page.tab);
        m_store.setCompressionMode(page.mode);
        processEvents();
        if (page.withFiles)
            waitForThePhotosThumbnail();
        // Each palette is built from the saved light one, so no accent builds on the one before
        // it.
        for (const auto& choice : accentPalettes(light)) {
            SCOPED_TRACE(std::string(page.what) + " " + choice.what);
            QApplication::setPalette(choice.palette);
            processEvents();
            QWidget* shown = m_view->currentPage();
            const QImage shot = m_view->grab().toImage();
            // The picture covers the whole window, while a widget's area starts at its own corner.
            // Only the corner needs mapping, as the size stays the same.
            const auto contrastOf = [&](const QWidget* widget, const QRect& area) {
                return drawnContrast(shot, QRect(widget->mapTo(m_view.get(), area.topLeft()), area.size()));
            };
            for (QLabel* label : shown->findChildren<QLabel*>()) {
                if (label->isVisible() && !label->text().isEmpty()) {
                    EXPECT_GE(contrastOf(label, label->rect()), 4.5) << label->text().toStdString();
                }
            }
            for (LiquidGlassBadgeWidget* badge : shown->findChildren<LiquidGlassBadgeWidget*>()) {
                if (badge->isVisible()) {
                    EXPECT_GE(contrastOf(badge, badge->rect()), 4.5) << badge->badge().text.toStdString();
                }
            }
            for (SegmentedControl* picker : shown->findChildren<SegmentedControl*>()) {
                // A picker is one widget that holds several texts, so each segment is measured by
                // itself; a single area over all of them could let a readable segment hide a faint
                // one.
                for (int segment = 0; segment < picker->labels().size(); ++segment) {
                    EXPECT_GE(contrastOf(picker, picker->segmentRect(segment)), 4.5)
                        << picker->labels()[segment].toStdString();
                }
            }
            saveScreenshot(m_view.get(), QStringLiteral("%1-page-%2").arg(page.what, choice.what));
        }
    }
    QApplication::setPalette(light);
    processEvents();
}

TEST_F(MainWindowViewTest, rendersEachPageForAPersonToLookAt)
{
    TemporaryDirectory files;
    // Nothing about the looks is checked here: the pictures are for a person. The files are queued
    // just for the queue tab, so that its picture shows a row in each state.
    for (SidebarTab tab : allCases<SidebarTab>()) {
        if (tab == SidebarTab::queue)
            queueFilesInEachState(files);
        m_store.setActiveSidebarTab(tab);
        processEvents();
        if (tab == SidebarTab::queue)
            waitForThePhotosThumbnail();
        saveScreenshot(m_view.get(), "main-window-" + QString::fromUtf8(rawValue(tab)).toLower());
        // The whole scrolling content too, for the parts below the fold.
        if (auto* scroll = qobject_cast<QScrollArea*>(m_view->currentPage()))
            saveScreenshot(scroll->widget(), "main-window-" + QString::fromUtf8(rawValue(tab)).toLower() + "-full");
    }
}

TEST_F(MainWindowViewTest, rendersTheCompressionCardInEachOfItsStates)
{
    // The size is set before manual is chosen, because the field takes its text from the store at
    // the moment its row appears; the picture then shows 750.
    m_store.setCustomTargetKB(750);
    m_store.setTargetPreset(TargetKBPreset::manual);
    processEvents();
    auto* presets = qobject_cast<QScrollArea*>(m_view->currentPage());
    ASSERT_NE(presets, nullptr);
    saveScreenshot(presets->widget(), "presets-compression-manual");
    m_store.setCompressionMode(CompressionMode::quality);
    m_store.setQualityFactor(0.65);
    processEvents();
    saveScreenshot(presets->widget(), "presets-compression-quality");
}

// A switch between light and dark while the window is up recolours the sidebar's labels and symbols and the
// page's texts, not only its cards.
TEST_F(MainWindowViewTest, ColoursFollowALightDarkSwitchWhileRunning)
{
    const QPalette light = QApplication::palette();
    QPalette dark = darkPalette(light);
    // The button colour is set apart from the dark palette, to a grey with all three channels near
    // 50, so buttons are tested on a fill of known darkness.
    dark.setColor(QPalette::Button, QColor(50, 50, 52));
    QApplication::setPalette(dark);
    processEvents();

    // The palette changed with the presets page open, and the loop then opens each page in turn,
    // so both a page already up and pages built later are covered.
    for (SidebarTab tab : allCases<SidebarTab>()) {
        m_store.setActiveSidebarTab(tab);
        processEvents();
        for (StyledLabel* label : m_view->currentPage()->findChildren<StyledLabel*>()) {
            if (label->foreground() == Foreground::primary) {
                // Lightness runs from 0 to 255. Labels with other foregrounds are passed over,
                // since a secondary or accent colour may rightly be darker.
                EXPECT_GT(label->palette().color(QPalette::WindowText).lightness(), 160)
                    << label->text().toStdString();
            }
        }
        // A bordered button's text is drawn in the text colour, light here; a prominent one's reads on its fill as
        // drawn.
        for (QPushButton* button : m_view->currentPage()->findChildren<QPushButton*>()) {
            // The button is grabbed by itself, and 8 pixels at the sides and 3 above and below are
            // left out below, which keeps its border out of the measured contrast.
            const QImage drawn = button->grab().toImage();
            EXPECT_TRUE(button->palette().color(QPalette::ButtonText).lightness() > 160
                        || drawnContrast(drawn, drawn.rect().adjusted(8, 3, -8, -3)) >= 4.5)
                << button->text().toStdString();
        }
    }
    QListWidget* sidebar = m_view->sidebar();
    const QImage shown = sidebar->viewport()->grab().toImage();
    for (int row = 0; row < sidebar->count(); ++row) {
        QListWidgetItem* item = sidebar->item(row);
        // The row's text, right of its symbol, is drawn light.
        const QRect text = sidebar->visualItemRect(item).adjusted(40, 0, 0, 0);
        // Glyphs are thin and their edges blend into the background, so an average would be dark
        // even for white text. The brightest pixel shows the colour the text is drawn in.
        int brightest = 0;
        for (int y = text.top(); y <= text.bottom(); ++y)
            for (int x = text.left(); x <= std::min(text.right(), shown.width() - 1); ++x)
                brightest = std::max(brightest, shown.pixelColor(x, y).lightness());
        EXPECT_GT(brightest, 180) << item->text().toStdString();
        // Its symbol stands out from the dark window.
        const QImage symbol = item->icon().pixmap(sidebar->iconSize()).toImage();
        int lightest = 0;
        for (int y = 0; y < symbol.height(); ++y)
            for (int x = 0; x < symbol.width(); ++x)
                if (symbol.pixelColor(x, y).alpha() > 200)
                    lightest = std::max(lightest, symbol.pixelColor(x, y).lightness());
        EXPECT_GT(lightest, 100) << item->text().toStdString();
    }
    saveScreenshot(m_view.get(), QStringLiteral("main-window-after-dark-switch.png"));
    QApplication::setPalette(light);
    processEvents();
}

// The sidebar draws no focus frame; with the keyboard's focus, its current row shows it.
TEST_F(MainWindowViewTest, theSidebarShowsTheKeyboardFocusOnItsCurrentRow)
{
    QListWidget* sidebar = m_view->sidebar();
    m_view->activateWindow();
    // A widget has the keyboard focus only while its window is active, and activation comes from
    // the window system some time after the request, hence the wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_view.get()));
    sidebar->clearFocus();
    processEvents();
    const QImage unfocused = sidebar->viewport()->grab().toImage();
    // The Tab reason makes this count as focus gained by keyboard. Some styles draw no focus mark
    // when focus comes from a click.
    sidebar->setFocus(Qt::TabFocusReason);
    processEvents();
    ASSERT_TRUE(sidebar->hasFocus());
    EXPECT_NE(sidebar->viewport()->grab().toImage(), unfocused);
}

// The presets page's own controls (format cards, pills, the mode picker) show the keyboard's focus.
TEST_F(MainWindowViewTest, thePresetsPagesOwnControlsShowTheKeyboardFocus)
{
    m_store.setActiveSidebarTab(SidebarTab::presets);
    m_view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_view.get()));
    processEvents();
    QList<QWidget*> controls;
    for (auto* option : m_view->currentPage()->findChildren<SelectableOptionButton*>())
        controls << option;
    for (auto* picker : m_view->currentPage()->findChildren<SegmentedControl*>())
        controls << picker;
    // Without this, a search that found nothing would pass the loop below without checking a
    // thing.
    ASSERT_GE(controls.size(), 5);
    for (QWidget* control : controls) {
        // Controls of the mode that is not shown are found too, but a hidden widget cannot take
        // the focus.
        if (!control->isVisible())
            continue;
        // The window may have given this control the focus already; without clearing it, both
        // pictures would show the focus and be equal.
        control->clearFocus();
        const QImage unfocused = control->grab().toImage();
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(control->hasFocus()) << control->metaObject()->className();
        EXPECT_NE(control->grab().toImage(), unfocused) << control->metaObject()->className();
    }
}

} // namespace
