/*
 * Drives a whole MenuBarPanelView through drops, clicks and colour switches. The fixture connects
 * the panel to a fake converter and to callbacks that record into its members, so a test acts on
 * the widgets and then reads the store, the panel or those records. A drop fills the panel, and
 * the action button turns the held files into a batch that runs in the background. Its end raises
 * m_finishedRuns, which tests wait for with a time limit. Tests that change the application's
 * palette or version put it back, because both outlive the test.
 */
#include "BatchTestSupport.h"
#include "PanelDragSupport.h"
#include "PanelWidgetTest.h"

#include "Features/Batch/BatchWorkers.h"
#include "Features/MenuBarPanel/CircleSymbolButton.h"
#include "Features/MenuBarPanel/DropZoneView.h"
#include "Features/MenuBarPanel/LinkButton.h"
#include "Features/MenuBarPanel/MenuBarPanelView.h"
#include "Features/MenuBarPanel/SmartDefaultButton.h"
#include "Features/MenuBarPanel/PanelStyle.h"
#include "Features/MenuBarPanel/PlainTextButton.h"
#include "Support/AccentPalettes.h"
#include "Support/DrawnBrightness.h"
#include "Support/DrawnContrast.h"
#include "Support/ShownText.h"
#include "UI/DividerLine.h"
#include "UI/SegmentedControl.h"
#include "UI/StyledLabel.h"
#include "UI/SymbolView.h"
#include "UI/TextStyle.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace fs = std::filesystem;

class MenuBarPanelViewTest : public PanelWidgetTest {
protected:
    ~MenuBarPanelViewTest() override
    {
        // A batch that is still running may yet call runFinished, which writes into this fixture.
        // The wait is here because in the destructor's body the members still exist; qWaitFor also
        // keeps handling events, so work that needs the main thread can finish.
        EXPECT_TRUE(QTest::qWaitFor([&] { return m_workers.running() == 0; }, 10000));
    }

    // Panels made in one test share its store, workers and records. The callbacks capture this
    // fixture, so a panel must not outlive it; the tests hold panels in local variables.
    std::unique_ptr<MenuBarPanelView> makePanel()
    {
        PanelBatchServices services{fakeBatchServices(m_converter, m_log, m_workers), {}, {}};
        // A count rather than a flag, so waiting for 1 also notices a batch that reports its end
        // twice.
        services.runFinished = [this] { ++m_finishedRuns; };
        MenuBarPanelView::Callbacks callbacks;
        callbacks.onOpenMainWindowCustomize = [this](std::vector<fs::path> urls) { m_customized.push_back(urls); };
        callbacks.onOpenSettings = [this] { ++m_settingsOpened; };
        callbacks.onQuit = [this] { ++m_quits; };
        // Keeps the whole sequence of reported states, so a repeated or absent report shows up in
        // the comparison.
        callbacks.onTogglePin = [this](bool pinned) { m_pins.push_back(pinned); };
        auto panel = std::make_unique<MenuBarPanelView>(
            *m_store, std::move(callbacks), MenuBarPanelView::Environment{m_mainQueue, m_thumbnailer, services});
        // Gives the panel its preferred size before it is shown, so that geometry can be checked
        // and clicks land on laid-out widgets.
        panel->adjustSize();
        return panel;
    }

    std::vector<std::vector<fs::path>> m_customized;
    int m_settingsOpened = 0;
    int m_quits = 0;
    std::vector<bool> m_pins;
    int m_finishedRuns = 0;
    FakeConverter m_converter;
    NotificationLog m_log;
    BatchWorkers m_workers;
};

TEST_F(MenuBarPanelViewTest, BeforeAnyDropThereIsNoActionButtonOrLink)
{
    const auto panel = makePanel();
    // A child of a hidden window is not visible whatever its own state, so the visibility checks
    // need the panel shown.
    panel->show();
    EXPECT_TRUE(panel->activeDroppedURLs().empty());
    EXPECT_FALSE(panel->actionRow()->isVisible());
    EXPECT_TRUE(panel->dropZone()->isVisible());
    EXPECT_TRUE(panel->operationPicker()->isVisible());
    EXPECT_EQ(panel->operationPicker()->labels(), (QStringList{"Convert Format", "Compress / Shrink"}));
    EXPECT_EQ(panel->versionLabel()->text(), "v" + MenuBarPanelView::versionText());
    // The margins lie outside the card, whose own width is fixed at 335.
    EXPECT_EQ(panel->width() - panel->contentsMargins().left() - panel->contentsMargins().right(), 335);
}

TEST_F(MenuBarPanelViewTest, TheRowsSpanTheCardAndTheirTextsFitWithoutCutting)
{
    const auto panel = makePanel();
    panel->show();
    const QRect card = panel->cardRect().toRect();
    // Finds dividers at any depth, so one that is added later is held to the same rule.
    for (const DividerLine* divider : panel->findChildren<DividerLine*>()) {
        EXPECT_EQ(divider->x(), card.left());
        EXPECT_EQ(divider->width(), card.width());
    }
    SegmentedControl* picker = panel->operationPicker();
    // x() is relative to the parent, so the parent's offset is added. The sum is a position in the
    // panel as long as that parent sits directly in the panel.
    EXPECT_EQ(picker->x() + picker->parentWidget()->x(), card.left() + PanelStyle::sidePadding);
    EXPECT_EQ(picker->width(), card.width() - 2 * PanelStyle::sidePadding);
    // The picker's preferred width is the one at which every label fits its segment.
    EXPECT_GE(picker->width(), picker->sizeHint().width());

    const DropZoneView* zone = panel->dropZone();
    // The text has the zone's width less the padding on both sides.
    const double textWidth = zone->zoneRect().width() - 2 * PanelStyle::zonePadding;
    const DropZoneContent idle = zone->content();
    // horizontalAdvance is the length of the text on one line, so staying within textWidth means
    // nothing has to be cut. The fonts here must be the ones the zone uses for detail and title.
    EXPECT_LE(QFontMetricsF(textStyleFont(TextStyle::caption)).horizontalAdvance(idle.detail), textWidth);
    EXPECT_LE(QFontMetricsF(textStyleFont(TextStyle::subheadline, QFont::DemiBold)).horizontalAdvance(idle.title),
              textWidth);
}

TEST_F(MenuBarPanelViewTest, TheVersionIsTheApplicationsOrOnePointZero)
{
    // An empty version is what triggers the "1.0" fallback.
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_EQ(MenuBarPanelView::versionText(), "1.0");
    QCoreApplication::setApplicationVersion("2.3.1");
    EXPECT_EQ(MenuBarPanelView::versionText(), "2.3.1");
    // The version belongs to the whole process; left set, it would show in the panels of later
    // tests.
    QCoreApplication::setApplicationVersion(QString());
}

TEST_F(MenuBarPanelViewTest, ADropIsHeldAndASecondDropReplacesIt)
{
    const auto panel = makePanel();
    panel->show();
    const fs::path a = file("a.png");
    dropOnPanel(*panel, {a});
    EXPECT_EQ(panel->activeDroppedURLs(), std::vector<fs::path>{a});
    EXPECT_TRUE(panel->actionRow()->isVisible());
    // One file is not counted in the title; several are, as in "Convert 3 files to PNG" below.
    EXPECT_EQ(panel->actionButton()->title(), "Convert to PNG");

    const fs::path b = file("b.png");
    const fs::path c = file("c.png");
    const fs::path d = file("d.png");
    dropOnPanel(*panel, {b, c, d});
    // Loads finish in any order, so a sorted copy is compared.
    std::vector<fs::path> held = panel->activeDroppedURLs();
    std::sort(held.begin(), held.end());
    // The first file is gone: the new drop takes the place of the old one and does not add to it.
    EXPECT_EQ(held, (std::vector<fs::path>{b, c, d}));
    EXPECT_EQ(panel->actionButton()->title(), "Convert 3 files to PNG");
    EXPECT_EQ(panel->dropZone()->content().title, "3 files selected");
}

TEST_F(MenuBarPanelViewTest, AFolderIsTakenAsTheImagesInsideItOrRefusedWithAWord)
{
    const auto panel = makePanel();
    panel->show();
    const fs::path album = m_folder / "Album";
    fs::create_directories(album);
    // Saved as b before a, so the order expected below cannot come from the order of creation.
    // These are real PNG files inside the folder, unlike the stubs other tests drop.
    QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString((album / "b.png").string()));
    QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString((album / "a.png").string()));
    // The caller says what to wait for, because a dropped folder is not itself held: a good one
    // shows up as its images, and a refused one leaves the held files alone and shows a notice.
    const auto drop = [&](const fs::path& folder, const std::function<bool()>& taken) {
        QMimeData data;
        setFileUrls(data, {folder});
        dragOver(*panel->dropZone(), data);
        dropOn(*panel->dropZone(), data);
        return QTest::qWaitFor(taken, 5000);
    };
    ASSERT_TRUE(drop(album, [&] { return !panel->activeDroppedURLs().empty(); }));
    // Compared without sorting, since a folder's images are expected in name order.
    EXPECT_EQ(panel->activeDroppedURLs(), (std::vector<fs::path>{album / "a.png", album / "b.png"}));
    EXPECT_FALSE(panel->notice()->isVisible());

    // A folder without images changes nothing the panel holds, and says why.
    const fs::path empty = m_folder / "Empty";
    fs::create_directories(empty);
    ASSERT_TRUE(drop(empty, [&] { return panel->notice()->isVisible(); }));
    EXPECT_EQ(panel->notice()->text(), "No images found directly inside \"Empty\".");
    // The two images from the first folder are still held.
    EXPECT_EQ(panel->activeDroppedURLs().size(), 2u);

    // The notice lasts until the next drop or batch.
    QTest::mouseClick(panel->actionButton(), Qt::LeftButton, {}, panel->actionButton()->rect().center());
    // Read right after the click, so the notice has to go when the batch starts and not when it
    // ends.
    EXPECT_FALSE(panel->notice()->isVisible());
    // Sees the batch through while the panel still exists.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_finishedRuns == 1; }, 10000));
}

TEST_F(MenuBarPanelViewTest, ABatchWithAFailedFileSaysSoInThePanel)
{
    const auto panel = makePanel();
    panel->show();
    const fs::path notes = file("notes.txt");
    // Makes the converter fail for exactly this path. It is set before the press, so the batch
    // meets it from the start.
    m_converter.failures = {{notes, platformfiles::Error{"Vemblark", 1, "Failed to read image at notes.txt"}}};
    dropOnPanel(*panel, {notes});
    QTest::mouseClick(panel->actionButton(), Qt::LeftButton, {}, panel->actionButton()->rect().center());
    // Waits for both, so the test does not rely on which comes first, the end of the run or the
    // notice.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_finishedRuns == 1 && panel->notice()->isVisible(); }, 10000));
    EXPECT_EQ(panel->notice()->text(), "notes.txt could not be converted: Failed to read image at notes.txt");
}

// A file name is text: its ampersands and angle brackets show as they are, whether the notice tells a failure or a
// refused folder.
TEST_F(MenuBarPanelViewTest, NamesInTheNoticeShowAsTheyAre)
{
    const auto panel = makePanel();
    panel->show();
    // Read as rich text, "<b>" would vanish and turn the rest bold, so this name shows whether the
    // notice treats it as plain text.
    const fs::path draft = file("R&D <b>draft.png");
    m_converter.failures = {{draft, platformfiles::Error{"Vemblark", 1, "Failed to read image at R&D <b>draft.png"}}};
    dropOnPanel(*panel, {draft});
    QTest::mouseClick(panel->actionButton(), Qt::LeftButton, {}, panel->actionButton()->rect().center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_finishedRuns == 1 && panel->notice()->isVisible(); }, 10000));
    // The label may hold escaped text, so its text and format are turned together into what a
    // reader sees, and that is compared.
    EXPECT_EQ(shownText(panel->notice()->text(), panel->notice()->textFormat()).toStdString(),
              "R&D <b>draft.png could not be converted: Failed to read image at R&D <b>draft.png");

    const fs::path folder = m_folder / "<i>empty & co";
    fs::create_directory(folder);
    QMimeData refused;
    setFileUrls(refused, {folder});
    dragOver(*panel->dropZone(), refused);
    dropOn(*panel->dropZone(), refused);
    // The notice may still be showing the failure from above, so waiting for it to be visible
    // could end too soon; its new text is what counts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->notice()->text().startsWith("No images"); }, 5000));
    EXPECT_EQ(shownText(panel->notice()->text(), panel->notice()->textFormat()).toStdString(),
              "No images found directly inside \"<i>empty & co\".");
}

TEST_F(MenuBarPanelViewTest, ChoosingCompressRetitlesTheActionButtonAtOnce)
{
    const auto panel = makePanel();
    panel->show();
    dropOnPanel(*panel, {file("a.png"), file("b.png")});
    SegmentedControl* picker = panel->operationPicker();
    // Segment 1 is "Compress / Shrink", the second label.
    QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(1).center());
    EXPECT_EQ(m_store->activeTask(), OperationTask::compressFile);
    EXPECT_EQ(panel->actionButton()->title(), "Compress 2 files under 500 KB");
    // Now the other direction: the store is changed behind the picker's back, and both the picker
    // and the title must follow.
    m_store->setActiveTask(OperationTask::convertFormat);
    EXPECT_EQ(picker->currentIndex(), 0) << "the picker follows the store";
    // A new format alone is enough to retitle the button, with no new drop or click.
    m_store->setSelectedFormat(OutputFormat::heic);
    EXPECT_EQ(panel->actionButton()->title(), "Convert 2 files to HEIC");
}

TEST_F(MenuBarPanelViewTest, PressingTheActionButtonEmptiesThePanelAtOnceAndConvertsInTheBackground)
{
    const auto panel = makePanel();
    panel->show();
    const fs::path a = file("a.png");
    const fs::path b = file("b.png");
    dropOnPanel(*panel, {a, b});
    QTest::mouseClick(panel->actionButton(), Qt::LeftButton, {}, panel->actionButton()->rect().center());
    // Checked straight after the click, without waiting, so emptying the panel cannot depend on
    // the batch's progress.
    EXPECT_TRUE(panel->activeDroppedURLs().empty());
    EXPECT_FALSE(panel->actionRow()->isVisible());
    EXPECT_EQ(panel->dropZone()->content().kind, DropZoneContent::Kind::idle);
    // The files have moved from the panel to the store's queue.
    EXPECT_EQ(m_store->queueItems().size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_finishedRuns == 1; }, 10000));
    // Finished items stay in the queue, which is how their outcome can be read here.
    for (const QueueItem& item : m_store->queueItems())
        EXPECT_TRUE(item.status.asCompleted()) << item.filename();
}

TEST_F(MenuBarPanelViewTest, TheLinkOpensTheMainWindowWithTheHeldFilesAndKeepsThem)
{
    const auto panel = makePanel();
    panel->show();
    const fs::path a = file("a.png");
    dropOnPanel(*panel, {a});
    QTest::mouseClick(panel->customizeLink(), Qt::LeftButton);
    ASSERT_EQ(m_customized.size(), 1u);
    EXPECT_EQ(m_customized[0], std::vector<fs::path>{a});
    // Unlike the action button, the link leaves the files in the panel.
    EXPECT_EQ(panel->activeDroppedURLs(), std::vector<fs::path>{a});
    EXPECT_EQ(panel->customizeLink()->text(), "Customize settings...");
    EXPECT_EQ(panel->customizeLink()->symbol(), "arrow.up.forward.square");
}

TEST_F(MenuBarPanelViewTest, ThePinButtonReportsTrueThenFalseAndItsLookFollows)
{
    const auto panel = makePanel();
    panel->show();
    CircleSymbolButton* pin = panel->pinButton();
    EXPECT_EQ(pin->look().symbol, "pin");
    EXPECT_EQ(pin->toolTip(), "Pin Window (Stay on top while dragging)");
    QTest::mouseClick(pin, Qt::LeftButton);
    EXPECT_TRUE(panel->isPinned());
    EXPECT_EQ(pin->look().symbol, "pin.fill");
    EXPECT_EQ(pin->toolTip(), "Unpin Window");
    // The pinned state is shown in the accent colour as well as by the filled symbol.
    EXPECT_EQ(pin->look().symbolColor, panel->palette().color(QPalette::Highlight));
    QTest::mouseClick(pin, Qt::LeftButton);
    EXPECT_FALSE(panel->isPinned());
    EXPECT_EQ(pin->look().symbol, "pin");
    // Two presses must give exactly two reports, in this order.
    EXPECT_EQ(m_pins, (std::vector<bool>{true, false}));
}

TEST_F(MenuBarPanelViewTest, CloseSettingsAndQuitReachTheirCallbacks)
{
    const auto panel = makePanel();
    panel->show();
    EXPECT_EQ(panel->settingsButton()->toolTip(), "Open Settings & Presets");
    EXPECT_EQ(panel->settingsButton()->look().symbol, "gearshape.fill");
    EXPECT_EQ(panel->closeButton()->look().symbol, "xmark.circle.fill");
    EXPECT_EQ(panel->closeButton()->toolTip(), "Close Panel");

    QTest::mouseClick(panel->settingsButton(), Qt::LeftButton);
    QTest::mouseClick(panel->closeButton(), Qt::LeftButton);
    QTest::mouseClick(panel->quitButton(), Qt::LeftButton);
    EXPECT_EQ(m_settingsOpened, 1);
    // Closing has no callback of its own: it is reported as a pin state of false, even for a panel
    // that was not pinned.
    EXPECT_EQ(m_pins, std::vector<bool>{false});
    EXPECT_EQ(m_quits, 1);
    EXPECT_FALSE(panel->isPinned());
}

TEST_F(MenuBarPanelViewTest, PinThenCloseUnpinsAndThePinButtonShowsIt)
{
    const auto panel = makePanel();
    panel->show();
    QTest::mouseClick(panel->pinButton(), Qt::LeftButton);
    QTest::mouseClick(panel->closeButton(), Qt::LeftButton);
    EXPECT_EQ(m_pins, (std::vector<bool>{true, false}));
    EXPECT_FALSE(panel->isPinned());
    // Closing has to refresh the button as well as the flag, or it would go on offering to unpin.
    EXPECT_EQ(panel->pinButton()->look().symbol, "pin");
    EXPECT_EQ(panel->pinButton()->toolTip(), "Pin Window (Stay on top while dragging)");
    // The next press pins again, rather than reporting an unpin of a panel that is not pinned.
    QTest::mouseClick(panel->pinButton(), Qt::LeftButton);
    EXPECT_EQ(m_pins, (std::vector<bool>{true, false, true}));
}

// Icon-only buttons are named for assistive technology and explained when hovered; the picker is a named control.
TEST_F(MenuBarPanelViewTest, IconOnlyButtonsAndThePickerHaveNames)
{
    const auto panel = makePanel();
    // Searches at any depth, so an icon button added to the panel later is checked without a
    // change here.
    for (CircleSymbolButton* button : panel->findChildren<CircleSymbolButton*>()) {
        EXPECT_FALSE(button->accessibleName().isEmpty()) << button->look().symbol.toStdString();
        EXPECT_FALSE(button->toolTip().isEmpty()) << button->look().symbol.toStdString();
    }
    EXPECT_EQ(panel->pinButton()->accessibleName(), "Pin Window");
    EXPECT_EQ(panel->closeButton()->accessibleName(), "Close Panel");
    EXPECT_EQ(panel->operationPicker()->accessibleName(), "Operation Mode");
    QTest::mouseClick(panel->pinButton(), Qt::LeftButton);
    // The name follows the state, so a screen reader hears what the next press will do.
    EXPECT_EQ(panel->pinButton()->accessibleName(), "Unpin Window");
}

// Every stop of the keyboard's focus chain shows that it has the focus: drawn with it, it looks different from
// drawn without it. A click that gives the focus shows no ring.
TEST_F(MenuBarPanelViewTest, EveryFocusStopShowsTheKeyboardFocus)
{
    const auto panel = makePanel();
    // Without a held file the action row is hidden, and its controls would be skipped below.
    dropOnPanel(*panel, {file("a.png")});
    panel->show();
    panel->activateWindow();
    // A widget has the focus only in the active window, so hasFocus() below depends on this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    QStringList stops;
    for (QWidget* stop : panel->findChildren<QWidget*>()) {
        // TabFocus is one bit of the policy and is also contained in StrongFocus and WheelFocus,
        // so those widgets count as stops too.
        if (!(stop->focusPolicy() & Qt::TabFocus) || !stop->isVisible())
            continue;
        stops << QString::fromLatin1(stop->metaObject()->className());
        // Activating the window may already have given this widget the focus, and the reference
        // picture must be without it.
        stop->clearFocus();
        const QImage unfocused = stop->grab().toImage();
        // The reason given here is what tells the widget that the focus came from the keyboard.
        stop->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(stop->hasFocus()) << stops.last().toStdString();
        EXPECT_NE(stop->grab().toImage(), unfocused) << stops.last().toStdString();
        // Setting the focus on a widget that already has it does nothing, so it is cleared first
        // to make the new reason arrive.
        stop->clearFocus();
        stop->setFocus(Qt::MouseFocusReason);
        EXPECT_EQ(stop->grab().toImage(), unfocused) << stops.last().toStdString() << " after a click";
    }
    // Keeps the loop from passing because it found too little; the message lists the classes that
    // were found.
    EXPECT_GE(stops.size(), 7) << stops.join(' ').toStdString();
}

// A switch between light and dark while the panel is up recolours its title row.
TEST_F(MenuBarPanelViewTest, TheTitleRowFollowsALightDarkSwitch)
{
    const auto panel = makePanel();
    QPalette dark = panel->palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 32));
    dark.setColor(QPalette::WindowText, QColor(245, 245, 247));
    // Set on the panel alone, so there is no application palette to restore.
    panel->setPalette(dark);
    // Lightness runs from 0 to 255. The new text colour has (245 + 247) / 2 = 246, so the symbols
    // must lie clearly on the light side.
    for (CircleSymbolButton* button : panel->findChildren<CircleSymbolButton*>())
        EXPECT_GT(button->look().symbolColor.lightness(), 160) << button->look().symbol.toStdString();
    // The brand symbol takes the dark variant of its blue.
    const QBrush brandBrush = panel->findChild<SymbolView*>()->brush();
    // The pointer leads into the brush, so the brush is kept in a variable of its own. It is null
    // for a brush without a gradient, which the assertion catches.
    const QGradient* brand = brandBrush.gradient();
    ASSERT_NE(brand, nullptr);
    EXPECT_EQ(brand->stops().front().second, QColor(0x0a, 0x84, 0xff));
}

// A switch from light to dark while the panel is up recolours every label, also where the switch leaves the
// background roles as they were and changes only the text colour the labels derive theirs from.
TEST_F(MenuBarPanelViewTest, EveryLabelFollowsASwitchToDark)
{
    // Taken before the switches, both as the base of each dark palette and to be put back after
    // each.
    const QPalette light = QApplication::palette();
    const auto panel = makePanel();
    panel->show();
    const struct {
        const char* what;
        std::vector<std::pair<QPalette::ColorRole, QColor>> roles;
    } switches[] = {
        {"text and background", {{QPalette::Window, QColor(30, 30, 32)}, {QPalette::WindowText, QColor(245, 245, 247)},
                                 {QPalette::Base, QColor(30, 30, 32)}, {QPalette::Text, QColor(245, 245, 247)}}},
        {"text only", {{QPalette::WindowText, QColor(245, 245, 247)}, {QPalette::Text, QColor(245, 245, 247)}}},
    };
    // The same panel goes through both switches, so a label stuck after the first would show in
    // the second.
    for (const auto& change : switches) {
        SCOPED_TRACE(change.what);
        QPalette dark = light;
        for (const auto& [role, colour] : change.roles)
            dark.setColor(role, colour);
        QApplication::setPalette(dark);
        // Lets palette events that are still posted reach the labels.
        QCoreApplication::processEvents();
        for (StyledLabel* label : panel->findChildren<StyledLabel*>()) {
            // A label without text shows nothing whose colour could matter.
            if (!label->text().isEmpty()) {
                // 120 lies just under the middle of the scale and splits light text from dark
                // text, with room for secondary labels that are dimmer than the full 246.
                EXPECT_GT(label->palette().color(QPalette::WindowText).lightness(), 120) << label->text().toStdString();
            }
        }
        QApplication::setPalette(light);
        QCoreApplication::processEvents();
        // The way back is checked as well: a label that only ever turns light would fail here.
        for (StyledLabel* label : panel->findChildren<StyledLabel*>()) {
            if (!label->text().isEmpty()) {
                EXPECT_LT(label->palette().color(QPalette::WindowText).lightness(), 120) << label->text().toStdString();
            }
        }
    }
}

// A panel that lived through a switch of the desktop's colours draws each label and title-row button as a panel built
// afterwards does, whichever window was active at the switch, whether the panel was usable then, and whichever
// colours changed.
TEST_F(MenuBarPanelViewTest, LabelsLookAfterASwitchAsInAPanelBuiltAfterIt)
{
    const QPalette light = QApplication::palette();
    // A dark desktop palette that dims the text of windows in the background, as desktops do.
    QPalette dark = light;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        dark.setColor(group, QPalette::Window, QColor(30, 30, 32));
        dark.setColor(group, QPalette::Base, QColor(30, 30, 32));
    }
    // The three text colours differ widely on purpose. A label that kept the colour of its state
    // at the switch would draw from 150 or 90 where an active, enabled panel draws from 245.
    dark.setColor(QPalette::Active, QPalette::WindowText, QColor(245, 245, 247));
    dark.setColor(QPalette::Inactive, QPalette::WindowText, QColor(150, 150, 152));
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(90, 90, 92));
    // Background roles stay as they were, so a widget that watches those alone would miss this
    // switch.
    QPalette textOnly = light;
    textOnly.setColor(QPalette::WindowText, QColor(0, 90, 200));
    // The state the panel is in at the moment the palette changes; it is undone before anything is
    // compared.
    enum class AtSwitch { panelActive, otherWindowActive, panelDisabled };
    const struct {
        const char* what;
        QPalette switchedTo;
        AtSwitch state;
    } cases[] = {
        {"to dark while the panel is the active window", dark, AtSwitch::panelActive},
        {"to dark while another window is active", dark, AtSwitch::otherWindowActive},
        {"to dark while the panel is disabled", dark, AtSwitch::panelDisabled},
        {"of the text colour alone", textOnly, AtSwitch::panelActive},
    };
    // How the panel in its window shows each label and title-row button.
    const auto drawnLabels = [](QWidget& window) {
        // Maps a label's text, or a button's symbol, to the brightness it is drawn with. Entries
        // are matched by that key, so both panels must show the same texts. Merging keeps the
        // label's entry should a symbol have the same key.
        std::map<std::string, int> drawn
            = brightestDrawn<StyledLabel>(window, [](const StyledLabel& label) { return label.text(); });
        drawn.merge(brightestDrawn<CircleSymbolButton>(
            window, [](const CircleSymbolButton& button) { return button.look().symbol; }));
        return drawn;
    };
    // Brings a panel into the state both sides are compared in, shown and active, and hands it
    // back. It uses EXPECT because the fatal assertions cannot stand in a function that returns a
    // value.
    const auto shownActive = [this](std::unique_ptr<MenuBarPanelView> panel) {
        panel->show();
        panel->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(panel.get()));
        return panel;
    };
    for (const auto& change : cases) {
        SCOPED_TRACE(change.what);
        const auto lived = shownActive(makePanel());
        // Made for each case but shown only in the one that needs another active window.
        QWidget other;
        if (change.state == AtSwitch::otherWindowActive) {
            other.show();
            other.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
        }
        // The order matters: the state is set up first, then the palette switches, then the state
        // is undone.
        lived->setEnabled(change.state != AtSwitch::panelDisabled);
        QApplication::setPalette(change.switchedTo);
        QCoreApplication::processEvents();
        other.hide();
        // Enabled and active again, so any difference that remains comes from having lived through
        // the switch.
        lived->setEnabled(true);
        lived->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(lived.get()));
        // Drawn before the second panel exists: showing that one takes the activation away, and
        // this one would then be drawn in its dimmer inactive colours.
        const std::map<std::string, int> livedLook = drawnLabels(*lived);
        // Built while the new palette is still in force, which makes it the reference.
        const auto fresh = shownActive(makePanel());
        EXPECT_EQ(livedLook, drawnLabels(*fresh));
        // The next case must build its panel under the light palette again.
        QApplication::setPalette(light);
        QCoreApplication::processEvents();
    }
}

TEST_F(MenuBarPanelViewTest, AbsentCallbacksLeaveTheirControlsInert)
{
    const auto panel = makePanel();
    // Replaced after construction, so the controls have to look the callbacks up when pressed; a
    // copy taken earlier would still reach the fixture's counters.
    panel->callbacks() = {};
    panel->show();
    QTest::mouseClick(panel->settingsButton(), Qt::LeftButton);
    QTest::mouseClick(panel->pinButton(), Qt::LeftButton);
    QTest::mouseClick(panel->closeButton(), Qt::LeftButton);
    // The pin press changes the panel's own state without a callback, while the close press,
    // having nobody to tell, leaves it pinned.
    EXPECT_TRUE(panel->isPinned());
    EXPECT_EQ(m_settingsOpened, 0);
    EXPECT_TRUE(m_pins.empty());
}

namespace {

// What the action button shows of its title in `shot` (the button's window drawn): the brightest colour of the title's
// row, and the least contrast of white with the fill in the rows just above it. A diagonal gradient this wide hardly
// changes down a column, so those rows show what lies under each letter; the rim and the round ends are left out.
struct FillBehindTitle {
    QColor brightestText;
    // 21 is the contrast of black with white, the highest there is, so the pixels looked at can
    // only lower it.
    double leastContrastWithWhite = 21;
};

// Widget coordinates are used as pixel positions, so the shot must show the whole window at one
// pixel per unit.
FillBehindTitle fillBehindTitle(const SmartDefaultButton& button, const QImage& shot)
{
    // The widget is larger than the button drawn in it by the room for the shadow. That is taken
    // off first, and the rest is moved to where it lies in the window.
    const QRect drawn = button.rect()
                            .marginsRemoved(SmartDefaultButton::shadowRoom())
                            .translated(button.mapTo(button.window(), QPoint()));
    const int titleHeight = QFontMetrics(textStyleFont(TextStyle::subheadline, QFont::Bold)).height();
    // Relies on the title being centred vertically. With the centre at row 300 and a height of 18,
    // the title's rows are 291 to 308.
    const int titleTop = drawn.center().y() - titleHeight / 2;
    // Twice the corner radius at either end keeps the columns clear of the rounding.
    const int inset = static_cast<int>(2 * PanelStyle::buttonCornerRadius);
    FillBehindTitle seen;
    int brightest = -1;
    for (int x = drawn.left() + inset; x <= drawn.right() - inset; ++x) {
        // Skips two rows for the rim and stops above the letters, so these pixels are fill and
        // nothing else.
        for (int y = drawn.top() + 2; y < titleTop; ++y)
            seen.leastContrastWithWhite
                = std::min(seen.leastContrastWithWhite, contrastRatio(Qt::white, shot.pixelColor(x, y)));
        for (int y = titleTop; y < titleTop + titleHeight; ++y) {
            const QColor pixel = shot.pixelColor(x, y);
            // Smoothed edges mix the letter with the fill and come out darker than a white letter,
            // so the brightest pixel is the closest to the true text colour. Starting from -1 lets
            // even a black pixel count.
            if (pixel.lightness() > brightest) {
                brightest = pixel.lightness();
                seen.brightestText = pixel;
            }
        }
    }
    return seen;
}

} // namespace

// Every text of the panel, the secondary ones included, stands out 4.5:1 from what it is drawn on, as a person sees
// it: the card, the picker's thumb, and every point of the action button's gradient behind its white title; in light
// and dark, whatever the accent, and where the desktop's light palette is grey with grey text.
TEST_F(MenuBarPanelViewTest, EveryTextIsReadableInLightDarkGreyAndAccentPalettes)
{
    const QPalette light = QApplication::palette();
    // A demanding case: 60 on 214 gives about 7.6:1 by the usual WCAG formula, so paler secondary
    // text has little room left above 4.5.
    QPalette grey = light;
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button})
        grey.setColor(role, QColor(214, 214, 214));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        grey.setColor(role, QColor(60, 60, 60));
    std::vector<NamedPalette> palettes = accentPalettes(light);
    palettes.push_back({"grey", grey});
    const auto panel = makePanel();
    panel->show();
    // Fills the panel so that the action button and the link are on show and can be measured.
    dropOnPanel(*panel, {file("a.png"), file("b.png")});
    for (const auto& choice : palettes) {
        SCOPED_TRACE(choice.what);
        // The one panel lives through all the palettes, so leftovers of an earlier one would be
        // measured too.
        QApplication::setPalette(choice.palette);
        QCoreApplication::processEvents();
        panel->adjustSize();
        // The card is translucent: it is seen over the desktop, here the palette's window colour.
        QImage shot(panel->size(), QImage::Format_ARGB32_Premultiplied);
        shot.fill(choice.palette.color(QPalette::Window));
        // render() draws over what the image already holds, so the translucent card blends with
        // the window colour as it would on a desktop.
        panel->render(&shot);
        std::vector<QWidget*> texts;
        for (QLabel* label : panel->findChildren<QLabel*>()) {
            // Hidden or empty labels leave no letters in the shot to measure.
            if (label->isVisible() && !label->text().isEmpty())
                texts.push_back(label);
        }
        // These two are buttons and not labels, so the search above does not find them. What goes
        // into this list must be a QLabel or a QAbstractButton, because the name below is read
        // through one of those casts.
        texts.push_back(panel->quitButton());
        texts.push_back(panel->customizeLink());
        for (QWidget* text : texts) {
            const QString name = qobject_cast<QLabel*>(text) ? qobject_cast<QLabel*>(text)->text()
                                                             : qobject_cast<QAbstractButton*>(text)->text();
            // The text's area is moved from its own coordinates to the panel's, which are those of
            // the shot.
            EXPECT_GE(drawnContrast(shot, QRect(text->mapTo(panel.get(), QPoint()), text->size())), 4.5)
                << name.toStdString();
        }
        // The operation picker's segments, the one not chosen too.
        for (SegmentedControl* picker : panel->findChildren<SegmentedControl*>()) {
            for (int segment = 0; segment < picker->labels().size(); ++segment) {
                const QRect area = picker->segmentRect(segment);
                EXPECT_GE(drawnContrast(shot, QRect(picker->mapTo(panel.get(), area.topLeft()), area.size())), 4.5)
                    << picker->labels()[segment].toStdString();
            }
        }
        const FillBehindTitle action = fillBehindTitle(*panel->actionButton(), shot);
        // The contrast below is worked out for white, so it says something about the title only if
        // the title really is drawn white; 250 of 255 leaves a little room for smoothing.
        EXPECT_GE(action.brightestText.lightness(), 250)
            << "the action button's title is drawn " << action.brightestText.name().toStdString() << ", not white";
        EXPECT_GE(action.leastContrastWithWhite, 4.5) << "the action button's title";
        // The checks above do not stop the test, so the picture is saved for a failing palette
        // too, under that palette's name.
        shot.save(QString::fromStdString((testArtifactsDirectory() / ("panel-contrast-" + std::string(choice.what) + ".png")).string()));
    }
    // Later tests share the application object and expect its original colours.
    QApplication::setPalette(light);
    QCoreApplication::processEvents();
}
