/*
 * Drives the queue page through a real conversion settings store and checks what its rows, badges
 * and buttons show. A test puts items in the store, shows the page and lets events run, and the
 * page follows later store changes without being rebuilt. In tests that convert through the
 * fixture's services, work runs on the fixture's workers and results come back through a main
 * queue that moves only when the test pumps it, so a run can be stopped halfway. The fixture owns
 * the store, queue, workers and logs that its page uses, so that page must go first. One test
 * leaves these doubles aside and uses the application's own wiring.
 */
#include "BatchTestSupport.h"
#include "Features/Batch/BatchWorkers.h"
#include "Features/MainWindow/Queue/QueueListView.h"
#include "Features/MainWindow/Queue/QueueRowView.h"
#include "Features/MainWindow/Queue/QueueView.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/ManualMainQueue.h"
#include "Platform/Desktop/Thumbnailer.h"
#include "Platform/UserDefaults/UserDefaults.h"
#include "Support/DarkPalette.h"
#include "Support/DrawnBrightness.h"
#include "Support/ShownText.h"
#include "Support/TemporaryDirectory.h"
#include "UI/LiquidGlassBadgeWidget.h"
#include "UI/SymbolView.h"
#include "WidgetTestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Every test gets its own folder, defaults and store, so settings and queue items do not carry
// over from one test to the next. What stays shared is the application object with its palette,
// and the workers that the last test uses.
class QueuePageTest : public testing::Test {
protected:
    // Members are initialised in the order they are declared: the folder must exist before the
    // defaults file is placed in it, and the defaults before the store that reads them.
    QueuePageTest() : m_defaults(QString::fromStdString((m_folder / "defaults").string())), m_store(m_defaults)
    {
        testApplication();
    }

    ~QueuePageTest() override
    {
        // The page goes while the store, thumbnailer and callback target it was given still exist.
        // The pump then lets running work finish, so no worker or queued result reaches for a
        // member that is already destroyed. A run that never comes to rest fails the test here.
        m_page.reset();
        EXPECT_TRUE(pumpUntilIdle(m_mainQueue, m_workers));
    }

    MainWindowServices services()
    {
        // Each call wires a new batch to the same queue, converter, log and workers, so tests can
        // look at those members whichever page did the work. The reveal callback captures the
        // fixture, which is why the page may not outlive it.
        MainWindowBatch batch({m_store, m_mainQueue, fakeBatchServices(m_converter, m_log, m_workers)});
        return MainWindowServices{m_store, batch, [this](const std::filesystem::path& output) { m_revealed.push_back(output); },
                                  m_thumbnails};
    }

    void showPage()
    {
        // Calling this again replaces the page: the new one is built before the old one is
        // destroyed, so pointers to the old page's rows are dead afterwards. The fixed size
        // matters to tests that count on some rows being out of view.
        m_page = std::make_unique<QueueView>(services());
        m_page->resize(660, 560);
        m_page->show();
        processEvents();
    }

    // Makes an item without touching the store or the disk; the source file need not exist. Each
    // call gives a new id, so two items with the same name are still different items to the page.
    // The format and target set here are what the applied badge reads, "JPG • <200KB".
    QueueItem item(const std::string& name, QueueItemStatus status, int64_t original = 0, int64_t converted = 0)
    {
        QueueItem item;
        item.id = Uuid::random();
        item.sourceURL = m_folder / name;
        item.status = std::move(status);
        item.originalSizeBytes = original;
        item.convertedSizeBytes = converted;
        item.createdAt = std::chrono::system_clock::now();
        item.appliedFormat = OutputFormat::jpg;
        item.appliedTargetKB = 200;
        return item;
    }

    std::filesystem::path makeImage(const std::string& name, int width, int height)
    {
        // The gradient keeps each channel within 0 to 255 for any positive size. With width 40,
        // the last column (x = 39) has red 40 + 175 = 215 and blue 200 - 97 = 103, as the
        // divisions drop the fraction.
        QImage picture(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                picture.setPixel(x, y, qRgb(40 + x * 180 / width, 90 + y * 120 / height, 200 - x * 100 / width));
        }
        const std::filesystem::path path = m_folder / name;
        // No format is passed, so Qt picks it from the suffix: the same helper writes a PNG for
        // "a.png" and a JPEG for "good.jpg".
        picture.save(QString::fromStdString(path.string()));
        return path;
    }

    bool pumpUntilRunsFinish()
    {
        // The result is kept before the events run, because the caller asks whether the workers
        // came to rest, while the events only let the page catch up with what the results changed.
        const bool finished = pumpUntilIdle(m_mainQueue, m_workers);
        processEvents();
        return finished;
    }

    // The order of these members is part of the setup: the folder, defaults and store depend on
    // each other from top to bottom, and destruction runs the other way.
    TemporaryDirectory m_folder;
    UserDefaults m_defaults;
    ConversionSettingsStore m_store;
    ManualMainQueue m_mainQueue;
    Thumbnailer m_thumbnails;
    // Paths given to the reveal callback, in the order of the clicks; nothing is opened.
    std::vector<std::filesystem::path> m_revealed;
    FakeConverter m_converter;
    NotificationLog m_log;
    BatchWorkers m_workers;
    std::unique_ptr<QueueView> m_page;
};

TEST_F(QueuePageTest, anEmptyQueueShowsTheEmptyStateWithoutButtons)
{
    showPage();
    EXPECT_TRUE(m_page->isShowingEmptyState());
    EXPECT_FALSE(m_page->processAllButton()->isVisible());
    EXPECT_FALSE(m_page->clearQueueButton()->isVisible());
    saveScreenshot(m_page.get(), "queue-page-empty");
}

// One status with the sizes before and after, and what its row must then show. An empty
// expectedSizes means the row shows no sizes at all, and reveal tells whether the row has a button
// for it.
struct StatusCase {
    const char* name;
    std::function<QueueItemStatus(const std::filesystem::path&)> status;
    int64_t original;
    int64_t converted;
    QStringList expectedTexts;
    QString expectedSizes;
    bool reveal;
};

TEST_F(QueuePageTest, eachStatusShowsItsOwnContent)
{
    const std::filesystem::path output = m_folder / "out.jpg";
    // Sizes count 1024 bytes to the KB and drop the fraction: 1,000,000 bytes is 976.56, shown as
    // 976 KB, and 600,000 is 585.9, shown as 585 KB, a saving of 40%. Below 1024 the size stays in
    // bytes. A file that grew gets no saving badge, and an original size of 0 leaves out both the
    // percentage and the sizes, as there is nothing to compare with.
    const std::vector<StatusCase> cases = {
        {"queued", [](auto&) { return QueueItemStatus::queued(); }, 1000, 0, {"Queued"}, "", false},
        {"processing", [](auto&) { return QueueItemStatus::processing(0, 1); }, 1000, 0, {"Processing 0/1"}, "", false},
        {"saved", [&](auto&) { return QueueItemStatus::completed(output); }, 1000000, 600000, {"-40% saved", "Reveal"},
         QString::fromUtf8("976 KB \u2192 585 KB"), true},
        {"grew", [&](auto&) { return QueueItemStatus::completed(output); }, 1000, 1200, {"Reveal"},
         QString::fromUtf8("1000 bytes \u2192 1 KB"), true},
        {"unreadable", [&](auto&) { return QueueItemStatus::completed(output); }, 0, 1200, {"Reveal"}, "", true},
        {"failed", [](auto&) { return QueueItemStatus::failed("Could not decode image pixels from scan.png"); }, 1000,
         0, {"Could not decode image pixels from scan.png"}, "", false},
    };
    // Each call replaces the whole list, so when the page is built the store holds only the last
    // case, the failed one. The page therefore starts on a filled queue and goes from there to the
    // first case.
    for (const StatusCase& test : cases)
        m_store.setQueueItems({item("photo.png", test.status(output), test.original, test.converted)});
    showPage();
    for (const StatusCase& test : cases) {
        SCOPED_TRACE(test.name);
        m_store.setQueueItems({item("photo.png", test.status(output), test.original, test.converted)});
        ASSERT_EQ(m_page->rows().size(), 1u);
        // The row is fetched anew for each case, because the item put in has a new id and the
        // earlier row need not stay.
        QueueRowView* row = m_page->rows()[0];
        EXPECT_EQ(row->filenameText(), "photo.png");
        EXPECT_EQ(row->appliedBadgeText(), QString::fromUtf8("JPG \u2022 <200KB"));
        EXPECT_EQ(row->statusTexts(), test.expectedTexts);
        EXPECT_EQ(row->sizesText(), test.expectedSizes);
        EXPECT_EQ(row->revealButton() != nullptr, test.reveal);
        EXPECT_TRUE(m_page->processAllButton()->isVisible());
        EXPECT_TRUE(m_page->clearQueueButton()->isVisible());
    }
}

// A page built before a switch to dark draws its badges and symbols as a page built after it does: no caption or
// symbol is left in the light look's dark grey on the dark card.
TEST_F(QueuePageTest, badgesAndSymbolsLookAfterASwitchToDarkAsInAPageBuiltAfterIt)
{
    const auto drawnBadgesAndSymbols = [](QWidget& page) {
        std::map<std::string, int> drawn = brightestDrawn<LiquidGlassBadgeWidget>(
            page, [](const LiquidGlassBadgeWidget& badge) { return badge.badge().text; });
        // merge keeps the entry already there when a key occurs twice, so a symbol named like a
        // badge's caption would not be counted.
        drawn.merge(brightestDrawn<SymbolView>(page, [](const SymbolView& symbol) { return symbol.symbolName(); }));
        return drawn;
    };
    const std::filesystem::path output = m_folder / "out.jpg";
    // shown is the number of different captions and symbol names, not of widgets: both files carry
    // the same applied badge, which makes one entry in the map. Checking it keeps two empty maps
    // from passing as equal.
    const struct {
        const char* what;
        std::vector<QueueItem> items;
        std::size_t shown;
    } pages[] = {
        {"an empty queue", {}, 1},
        {"a queued and a converted file",
         {item("queued.png", QueueItemStatus::queued(), 1000),
          item("saved.png", QueueItemStatus::completed(output), 1000000, 600000)},
         3},
    };
    // The palette belongs to the whole application, so the light one is kept to build the dark one
    // from and to put back after each case.
    const QPalette light = QApplication::palette();
    for (const auto& page : pages) {
        SCOPED_TRACE(page.what);
        m_store.setQueueItems(page.items);
        showPage();
        // This page was built in the light palette and lives through the switch; the events
        // deliver the change to its widgets before they are measured. The next showPage builds its
        // counterpart with the dark palette already in place.
        QApplication::setPalette(darkPalette(light));
        processEvents();
        const std::map<std::string, int> lived = drawnBadgesAndSymbols(*m_page);
        showPage();
        const std::map<std::string, int> fresh = drawnBadgesAndSymbols(*m_page);
        // Put back before the checks, so that the next case's first page starts in the light look
        // again.
        QApplication::setPalette(light);
        processEvents();
        EXPECT_EQ(lived.size(), page.shown);
        EXPECT_EQ(lived, fresh);
    }
}

TEST_F(QueuePageTest, aResultIsShownAsWhatItIs)
{
    const std::filesystem::path output = m_folder / "out.png";
    struct ResultCase {
        const char* name;
        int64_t original;
        int64_t converted;
        std::optional<int64_t> targetKB;
        std::optional<PixelSize> reduced;
        QStringList expectedTexts;
        QString expectedSizes;
        QString expectedReduction = QString();
    };
    // Saved percentages drop the fraction: 20,000 of 1,440,000 bytes saves 98.6% and reads -98%.
    // Sizes do too, except just over a target: 204,801 is 200 × 1024 + 1 bytes and reads 201 KB,
    // where dropping the fraction would give 200 KB. By contrast 203,556 bytes is 198.8 KB, within
    // the target, and reads 198 KB.
    const std::vector<ResultCase> cases = {
        // A saving does not hide a missed target.
        {"over target", 4'000'000, 308'224, 100, std::nullopt, {"Over the 100 KB target", "Reveal"},
         QString::fromUtf8("3.8 MB \u2192 301 KB")},
        // One byte over never reads as within it.
        {"just over", 400'000, 204'801, 200, std::nullopt, {"Over the 200 KB target", "Reveal"},
         QString::fromUtf8("390 KB \u2192 201 KB")},
        // A file that met its target never reads larger than it.
        {"met", 400'000, 203'556, 200, std::nullopt, {"-49% saved", "Reveal"},
         QString::fromUtf8("390 KB \u2192 198 KB")},
        {"drawn smaller", 1'440'000, 20'000, 200, PixelSize{179, 179}, {"-98% saved", "Reveal"},
         QString::fromUtf8("1.3 MB \u2192 19 KB"), QString::fromUtf8("Reduced to 179\u00d7179 px")},
        {"at a quality", 4'000'000, 308'224, std::nullopt, std::nullopt, {"-92% saved", "Reveal"},
         QString::fromUtf8("3.8 MB \u2192 301 KB")},
    };
    showPage();
    for (const ResultCase& test : cases) {
        SCOPED_TRACE(test.name);
        QueueItem done = item("photo.png", QueueItemStatus::completed(output), test.original, test.converted);
        // Whether a target was missed is judged by this field, not by the applied target that
        // item() sets to 200 throughout. The last case shows it: with no value here, a 301 KB
        // result reads as a saving, not as over 200 KB.
        done.conversionTargetKB = test.targetKB;
        done.reducedPixelSize = test.reduced;
        m_store.setQueueItems({done});
        ASSERT_EQ(m_page->rows().size(), 1u);
        EXPECT_EQ(m_page->rows()[0]->statusTexts(), test.expectedTexts);
        EXPECT_EQ(m_page->rows()[0]->sizesText(), test.expectedSizes);
        EXPECT_EQ(m_page->rows()[0]->reductionText(), test.expectedReduction);
    }
    // All results are now shown together for the screenshot, in a taller window that gives the
    // five rows more room.
    std::vector<QueueItem> all;
    for (const ResultCase& test : cases) {
        QueueItem done = item(std::string(test.name) + ".png", QueueItemStatus::completed(output), test.original,
                              test.converted);
        done.conversionTargetKB = test.targetKB;
        done.reducedPixelSize = test.reduced;
        all.push_back(done);
    }
    m_store.setQueueItems(all);
    m_page->resize(660, 820);
    processEvents();
    saveScreenshot(m_page.get(), "queue-page-results");
}

TEST_F(QueuePageTest, aLongNameIsShortenedInTheMiddle)
{
    const std::string name = "a-very-long-file-name-from-a-camera-export-that-goes-on-and-on-and-on-and-on.heic";
    m_store.setQueueItems({item(name, QueueItemStatus::queued())});
    showPage();
    QueueRowView* row = m_page->rows()[0];
    // The row keeps the whole name and shortens only what it draws, so the two are read through
    // different methods. The checks on both ends show that the cut is in the middle and that the
    // suffix stays readable.
    EXPECT_EQ(row->filenameText(), QString::fromStdString(name));
    const QString shown = row->shownFilenameText();
    EXPECT_LT(shown.size(), static_cast<qsizetype>(name.size()));
    EXPECT_TRUE(shown.startsWith("a-very")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(".heic")) << shown.toStdString();
}

// A file name is text on the page too: in the row, in its tool tip and in a failure's badge.
TEST_F(QueuePageTest, aNameWithMarkupCharactersShowsAsItIs)
{
    // Both the ampersand and the tag would be changed or swallowed if any of these places took the
    // name for rich text.
    const std::string name = "R&D <b>draft.jpg";
    m_store.setQueueItems({item(name, QueueItemStatus::failed("Failed to read image at " + name))});
    showPage();
    ASSERT_EQ(m_page->rows().size(), 1u);
    QueueRowView* row = m_page->rows()[0];
    auto* label = row->findChild<QLabel*>("filename");
    ASSERT_NE(label, nullptr);
    // The label's text is read together with its format, so what counts is the text a reader sees,
    // not how the label stores it.
    EXPECT_EQ(shownText(label->text(), label->textFormat()).toStdString(), name);
    EXPECT_EQ(shownText(label->toolTip()).toStdString(), name);
    // Assistive technology reads the name as plain text, not the tool tip's markup.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(label);
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), name);
    // Qt falls back to the tool tip when a widget has no accessible description of its own, so the
    // row must give one or the markup would be read out.
    EXPECT_EQ(accessible->text(QAccessible::Description).toStdString(), name);
    EXPECT_EQ(row->statusTexts(), QStringList{QString::fromStdString("Failed to read image at " + name)});
}

// Hovering a row lifts it, and its card's stroke and shadow spring with the lift: any frame on the way has them the
// same share of the way.
TEST_F(QueuePageTest, aHoveredRowsStrokeAndShadowSpringWithItsLift)
{
    m_store.setQueueItems({item("a.png", QueueItemStatus::queued())});
    showPage();
    QueueRowView* row = m_page->rows()[0];
    // These are the resting values; hovering doubles the stroke's opacity to 0.3 and takes the
    // shadow's radius from 2 to 6.
    EXPECT_EQ(row->card().strokeOpacity, 0.15);
    EXPECT_EQ(row->card().shadowRadius, 2);
    // The event is sent straight to the row, so the test does not depend on where the real pointer
    // is.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QCoreApplication::sendEvent(row, &enter);
    ASSERT_TRUE(row->isHovered());
    double progress = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const LiquidGlassCard card = row->card();
            // The radius travels 4 in all, so it gives the share of the way: a radius of 3 is
            // 0.25, and the stroke's opacity must then be 0.15 + 0.15 × 0.25 = 0.1875.
            progress = (card.shadowRadius - 2) / 4;
            // Only the two exact end points are refused. A spring may swing past its goal, and a
            // share above 1 still serves, since stroke and shadow must agree there too.
            return progress != 0.0 && progress != 1.0;
        },
        5000));
    // The wait returns as soon as its condition holds and no events run in between, so this is the
    // same frame that progress was taken from.
    const LiquidGlassCard midway = row->card();
    EXPECT_NEAR(midway.strokeOpacity, 0.15 + 0.15 * progress, 1e-9);
    ASSERT_TRUE(QTest::qWaitFor([&] { return row->card().shadowRadius == 6; }, 5000));
    EXPECT_EQ(row->card().strokeOpacity, 0.3);
}

// Rows of one kind look alike: two failed files give two rows of one height, each as tall as its content, with the
// name right above its badge, as drawn on the page; also where the window is so narrow that the failures wrap.
TEST_F(QueuePageTest, failedRowsHaveOneHeightWithTheNameAboveItsBadge)
{
    m_store.setQueueItems({item("first.png", QueueItemStatus::failed("Could not decode image pixels from first.png")),
                           item("second.png", QueueItemStatus::failed("Could not decode image pixels from second.png"))});
    showPage();
    for (const int width : {660, 400}) {
        SCOPED_TRACE(width);
        m_page->resize(width, 560);
        processEvents();
        saveScreenshot(m_page.get(), QStringLiteral("queue-page-failed-rows-%1").arg(width));
        const std::vector<QueueRowView*> rows = m_page->rows();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0]->height(), rows[1]->height());
        for (QueueRowView* row : rows) {
            SCOPED_TRACE(row->filenameText().toStdString());
            // Maps a part into the row's own coordinates, so parts with different parents can be
            // compared with each other and with the row's contents.
            const auto placeIn = [row](const QWidget* part) { return QRect(part->mapTo(row, QPoint()), part->size()); };
            const QLabel* filename = row->findChild<QLabel*>("filename");
            QList<LiquidGlassBadgeWidget*> badges = row->findChildren<LiquidGlassBadgeWidget*>();
            ASSERT_EQ(badges.size(), 2);
            // The settings badge first, then the failure's.
            if (badges[0]->badge().text != row->appliedBadgeText())
                std::swap(badges[0], badges[1]);
            const QRect name = placeIn(filename);
            const QRect settings = placeIn(badges[0]);
            const QRect failure = placeIn(badges[1]);
            // The name takes its own height, 4 points above its badge, and the two are centred in the row.
            EXPECT_EQ(name.height(), filename->sizeHint().height());
            EXPECT_EQ(settings.height(), badges[0]->sizeHint().height());
            // QRect's bottom is the last pixel row inside it, hence the extra 1: a name ending at
            // 25 with its badge starting at 30 leaves 30 - 25 - 1 = 4 free.
            EXPECT_EQ(settings.top() - name.bottom() - 1, 4);
            const QRect content = row->contentsRect();
            // Top plus bottom is twice the centre, which avoids halves; a difference of 1 allows
            // the half pixel left over when the free height is odd.
            EXPECT_NEAR(name.top() + settings.bottom(), content.top() + content.bottom(), 1);
            // The row is as tall as its content, the preview or the failure's badge at the width it has, inside
            // the card's padding; no taller.
            EXPECT_EQ(content.height(), std::max(48, badges[1]->heightForWidth(failure.width())));
        }
    }
}

TEST_F(QueuePageTest, revealHandsTheOutputToTheCallback)
{
    const std::filesystem::path output = m_folder / "out.jpg";
    m_store.setQueueItems({item("photo.png", QueueItemStatus::completed(output), 1000, 500)});
    showPage();
    QTest::mouseClick(static_cast<QPushButton*>(m_page->rows()[0]->revealButton()), Qt::LeftButton);
    // One click must give exactly one call. The output file was never written, so the path comes
    // from the item's status and not from the disk.
    EXPECT_EQ(m_revealed, std::vector<std::filesystem::path>{output});
}

TEST_F(QueuePageTest, rowsFollowTheListOrderAndKeepTheirIdentity)
{
    std::vector<QueueItem> items = {item("a.png", QueueItemStatus::queued()), item("b.png", QueueItemStatus::queued())};
    m_store.setQueueItems(items);
    showPage();
    // Kept across the change below, to compare the row object itself and not just its text.
    QueueRowView* first = m_page->rows()[0];
    // The status changes before the insert, while index 0 is still a.png. The copy keeps its id,
    // and by that id the page finds the old row again, now in second place.
    items[0].status = QueueItemStatus::processing(0, 1);
    items.insert(items.begin(), item("c.png", QueueItemStatus::queued()));
    m_store.setQueueItems(items);
    ASSERT_EQ(m_page->rows().size(), 3u);
    EXPECT_EQ(m_page->rows()[0]->filenameText(), "c.png");
    EXPECT_EQ(m_page->rows()[1], first);
    EXPECT_EQ(first->statusTexts(), QStringList{"Processing 0/1"});
}

TEST_F(QueuePageTest, processAllConvertsTheQueueAndClearQueueEmptiesIt)
{
    const auto a = makeImage("a.png", 40, 30);
    const auto b = makeImage("b.png", 40, 30);
    m_store.addFilesToQueue({a, b});
    showPage();
    QTest::mouseClick(m_page->processAllButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntilRunsFinish());
    for (QueueRowView* row : m_page->rows())
        EXPECT_TRUE(row->statusTexts().contains("Reveal"));
    // Pressing again finds nothing queued.
    QTest::mouseClick(m_page->processAllButton(), Qt::LeftButton);
    // Read right after the click without pumping: a press that did start a run would show up as a
    // running worker or a third conversion.
    EXPECT_EQ(m_workers.running(), 0u);
    EXPECT_EQ(m_converter.calls().size(), 2u);
    QTest::mouseClick(m_page->clearQueueButton(), Qt::LeftButton);
    // Clearing takes effect within the click, so the store and the empty state are checked without
    // running events.
    EXPECT_TRUE(m_store.queueItems().empty());
    EXPECT_TRUE(m_page->isShowingEmptyState());
}

// A run in which files fail says so on the page, in a line above the rows, until the failed items leave the queue;
// the engine reads real files here: a text file named as a photo, a cut-off JPEG and a good photo.
TEST_F(QueuePageTest, failedFilesAreToldInALineOnThePage)
{
    const auto good = makeImage("good.jpg", 64, 48);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // queue looks at the file.
    std::ofstream(m_folder / "bad1.jpg") << "not a picture";
    const auto whole = makeImage("whole.jpg", 64, 48);
    const auto cut = m_folder / "truncated.jpg";
    std::filesystem::copy_file(whole, cut);
    // The first half still begins like a JPEG, so this file fails in another way than the text
    // file, which is no picture from its first byte.
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    m_store.addFilesToQueue({good, m_folder / "bad1.jpg", cut});
    m_store.setSelectedFormat(OutputFormat::png);

    BatchServices engine = fakeBatchServices(m_converter, m_log, m_workers);
    // Only the conversion itself is the real one; the log and the workers stay the fixture's, so
    // the pump still knows when the run is over and the failures can be read from the log.
    engine.convertImage = BatchServices::system().convertImage;
    m_page = std::make_unique<QueueView>(
        MainWindowServices{m_store, MainWindowBatch({m_store, m_mainQueue, engine}), {}, m_thumbnails});
    m_page->resize(660, 560);
    m_page->show();
    processEvents();
    auto* line = m_page->findChild<QLabel*>("failureLine");
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->isVisible());

    QTest::mouseClick(m_page->processAllButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntilRunsFinish());
    // Failures are told once per run, not once per file: one entry that counts both bad files.
    ASSERT_EQ(m_log.failures().size(), 1u);
    EXPECT_EQ(m_log.failures()[0].failedFiles, 2);
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), "2 files could not be converted. Their rows say why.");

    // No run takes place here. The line changes to one file just because the queue now holds one
    // failed item, so it counts the items present and not the last run's result.
    m_store.setQueueItems({item("photo.png", QueueItemStatus::failed("Failed to read image at photo.png"))});
    processEvents();
    EXPECT_EQ(line->text(), "1 file could not be converted. Its row says why.");
    QTest::mouseClick(m_page->clearQueueButton(), Qt::LeftButton);
    EXPECT_FALSE(line->isVisible());
}

TEST_F(QueuePageTest, clearingTheQueueDuringARunLeavesItEmpty)
{
    m_store.addFilesToQueue({makeImage("a.png", 20, 20), makeImage("b.png", 20, 20), makeImage("c.png", 20, 20)});
    showPage();
    QTest::mouseClick(m_page->processAllButton(), Qt::LeftButton);
    // Let the run claim its first item, then clear.
    m_mainQueue.runNext(5s);
    QTest::mouseClick(m_page->clearQueueButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntilRunsFinish());
    EXPECT_TRUE(m_store.queueItems().empty());
    EXPECT_TRUE(m_page->isShowingEmptyState());
    // Clearing does not stop the run: all three files are still converted and the notification
    // still counts three, but results for items that have left the store do not bring them back.
    EXPECT_EQ(m_converter.calls().size(), 3u);
    EXPECT_EQ(m_log.notifications(), (std::vector<Notification>{{3, 0}}));
}

TEST_F(QueuePageTest, rowsShowThumbnailsOfTheirSources)
{
    const auto photo = makeImage("photo.png", 120, 80);
    // Files added later stand first, so the list reads missing, wide, photo. The indexes 0, 1 and
    // 2 used below follow from that. The missing file is queued although it does not exist.
    m_store.addFilesToQueue({photo, makeImage("wide.png", 160, 60), m_folder / "missing.png"});
    m_store.updateQueueItem(m_store.queueItems()[0].id, [&](QueueItem& queued) {
        queued.status = QueueItemStatus::failed("The file \"missing.png\" couldn't be opened.");
    });
    m_store.updateQueueItem(m_store.queueItems()[1].id, [&](QueueItem& queued) {
        queued.status = QueueItemStatus::completed(m_folder / "wide.jpg");
        queued.convertedSizeBytes = queued.originalSizeBytes / 3;
    });
    showPage();
    QueueRowView* photoRow = m_page->rows()[2];
    ASSERT_TRUE(QTest::qWaitFor([&] { return photoRow->hasThumbnail(); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_page->rows()[1]->hasThumbnail(); }, 10000));
    processEvents();
    // Checked last, once both other previews have arrived, because a missing preview proves little
    // while previews are still loading.
    EXPECT_FALSE(m_page->rows()[0]->hasThumbnail());
    saveScreenshot(m_page.get(), "queue-page-rows");
}

TEST_F(QueuePageTest, rowsAreMadeAndPreviewedOnlyAsTheyComeIntoView)
{
    std::vector<std::filesystem::path> files;
    for (int index = 0; index < 12; ++index)
        files.push_back(makeImage("image" + std::to_string(index) + ".png", 16, 12));
    m_store.addFilesToQueue(files);
    showPage();
    // These rows may be gone once the list scrolls, so the test uses them only before that and
    // asks the page again afterwards.
    const std::vector<QueueRowView*> rows = m_page->rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_LT(rows.size(), files.size()) << "rows far out of view are not made";
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows.front()->hasThumbnail(); }, 10000));
    EXPECT_EQ(rows.front()->filenameText(), "image11.png") << "newest first";

    // The last item comes into view: its row is made then, and asks for its preview.
    m_page->list()->scrollToRow(11);
    processEvents();
    QueueRowView* last = m_page->rows().back();
    EXPECT_EQ(last->filenameText(), "image0.png");
    EXPECT_TRUE(QTest::qWaitFor([&] { return last->hasThumbnail(); }, 10000));
    // Scrolling to the end does not pile rows up: even then the page holds fewer rows than there
    // are files.
    EXPECT_LT(m_page->rows().size(), files.size());
}

TEST_F(QueuePageTest, onlyProcessingRowsInViewAnimate)
{
    std::vector<QueueItem> items;
    for (int index = 0; index < 40; ++index)
        items.push_back(item("image" + std::to_string(index) + ".png", QueueItemStatus::processing(0, 1)));
    m_store.setQueueItems(items);
    showPage();
    // Row geometry is given in the viewport's coordinates, so the two rectangles can be compared
    // directly.
    const QRect view = m_page->list()->viewport()->rect();
    for (QueueRowView* row : m_page->rows()) {
        EXPECT_TRUE(view.intersects(row->geometry())) << "a row is made only while in view";
        EXPECT_TRUE(row->isAnimating());
    }
    EXPECT_LT(m_page->rows().size(), items.size());

    // Hidden with its page, no row turns.
    m_page->hide();
    for (QueueRowView* row : m_page->rows())
        EXPECT_FALSE(row->isAnimating());
}

// The memory the process holds now, in bytes.
std::size_t residentBytes()
{
    // The first two numbers in statm are the total and the resident size, both in pages: 5,000
    // resident pages of 4,096 bytes make 20,480,000 bytes. If the file cannot be read, both stay 0
    // and so does the result.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Clearing a long queue gives the memory it took back to the system, rather than the process keeping its peak.
TEST_F(QueuePageTest, clearingALongQueueGivesItsMemoryBack)
{
    // The page is shown before the first measurement, so its own cost is not counted as the
    // queue's.
    showPage();
    const std::size_t before = residentBytes();
    {
        // The list is moved into the store and its scope ends here, so the test holds no second
        // copy that would still take memory after the clear.
        std::vector<QueueItem> items;
        for (int index = 0; index < 40000; ++index) {
            items.push_back(item("a folder of holiday photos taken by the sea in the summer/image number "
                                     + std::to_string(index) + ".png",
                                 QueueItemStatus::queued()));
        }
        m_store.setQueueItems(std::move(items));
    }
    processEvents();
    const std::size_t peak = residentBytes();
    // Without a clear rise the comparison below would say nothing. 8 MB over 40,000 items is about
    // 210 bytes each.
    ASSERT_GT(peak, before + 8 * 1024 * 1024) << "a long queue takes memory";
    QTest::mouseClick(m_page->clearQueueButton(), Qt::LeftButton);
    processEvents();
    const std::size_t after = residentBytes();
    // At least half of the rise must be gone. From 100 MB before and 140 MB at the peak, 110 MB
    // after passes (10 < 20) and 125 MB does not. The sizes are unsigned, and taking the smaller
    // of the two gives 0 instead of a huge number when the process ends below where it began.
    EXPECT_LT(after - std::min(after, before), (peak - before) / 2)
        << "before " << before / 1024 << " KB, peak " << peak / 1024 << " KB, after " << after / 1024 << " KB";
}

TEST_F(QueuePageTest, aLongQueueKeepsItsRowsInOrderAsItemsChangeAndClearingDropsThemAll)
{
    std::vector<QueueItem> items;
    for (int index = 0; index < 500; ++index)
        items.push_back(item("image" + std::to_string(index) + ".png", QueueItemStatus::queued()));
    m_store.setQueueItems(items);
    showPage();
    // Starts in the middle of the list, so rows can be missing both above and below the ones in
    // view.
    m_page->list()->scrollToRow(250);
    processEvents();
    std::vector<QueueRowView*> rows = m_page->rows();
    ASSERT_FALSE(rows.empty());
    for (std::size_t index = 1; index < rows.size(); ++index)
        EXPECT_LT(rows[index - 1]->y(), rows[index]->y());
    // The second row is used below, and three rows make sure that it has a neighbour on both
    // sides.
    ASSERT_GE(rows.size(), 3u);
    const QueueRowView* shown = rows[1];
    const Uuid shownId = shown->item().id;

    // A failure with a long message makes its row taller; the rows below it move down, the row keeps its identity.
    const int heightBefore = shown->height();
    m_store.updateQueueItem(shownId, [](QueueItem& changed) {
        // Forty times 11 characters is 440, far more than fits on one line of the row's badge.
        std::string message;
        for (int word = 0; word < 40; ++word)
            message += "unreadable ";
        changed.status = QueueItemStatus::failed(message);
    });
    processEvents();
    // Asked for again because the taller row can push others out of view; the row is then looked
    // up by its item's id.
    rows = m_page->rows();
    const auto same = std::find_if(rows.begin(), rows.end(), [&](QueueRowView* row) { return row->item().id == shownId; });
    ASSERT_NE(same, rows.end());
    EXPECT_EQ(*same, shown);
    EXPECT_GT(shown->height(), heightBefore);
    saveScreenshot(m_page.get(), "queue-page-long-failure");
    // The grown row may now be the last one in view, with no neighbour left to compare. Where
    // there is one, it must start below the last pixel of this row.
    if (same + 1 != rows.end()) {
        EXPECT_GT((*(same + 1))->y(), shown->geometry().bottom());
    }

    QTest::mouseClick(m_page->clearQueueButton(), Qt::LeftButton);
    processEvents();
    EXPECT_TRUE(m_page->rows().empty());
    EXPECT_TRUE(m_page->isShowingEmptyState());
}

TEST_F(QueuePageTest, processAllWithTheApplicationsOwnWiringConvertsARealFile)
{
    // The production road: the engine on the application's batch threads, results through Qt's event loop. One
    // file, so no notification is posted.
    const auto photo = makeImage("real.png", 64, 48);
    m_store.addFilesToQueue({photo});
    m_store.setSelectedFormat(OutputFormat::jpg);
    // A local page with the default services, so neither the fake converter nor the fixture's main
    // queue takes part, and pumping the fixture would not move this run on.
    QueueView page(MainWindowServices::makeDefault(m_store));
    page.show();
    QTest::mouseClick(page.processAllButton(), Qt::LeftButton);
    // Waiting runs Qt's event loop, which is what brings the result back to the store. Stopping
    // the test on a timeout keeps the next line from using a null result.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_store.queueItems()[0].status.asCompleted() != nullptr; }, 20000));
    const std::filesystem::path output = m_store.queueItems()[0].status.asCompleted()->outputURL;
    EXPECT_EQ(output, m_folder / "real.jpg");
    EXPECT_EQ(QImage(QString::fromStdString(output.string())).size(), QSize(64, 48));
    EXPECT_EQ(m_store.queueItems()[0].convertedSizeBytes, static_cast<int64_t>(std::filesystem::file_size(output)));
    // The shared workers live on after this test, so it waits until they are idle and leaves no
    // work running behind it.
    EXPECT_TRUE(QTest::qWaitFor([] { return BatchWorkers::shared().running() == 0; }, 10000));
}

} // namespace
