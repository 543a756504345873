/*
 * Exercises the presets page alone, without the main window, over a store in a temporary folder.
 * Most tests go one way or the other: a click, key or accessible action must reach the store, or a
 * change in the store must show in the widgets. Others cover state held by the page itself, such
 * as the text in the manual size field, which follows the store only at certain moments, and the
 * save dialog's name. Drawing tests measure contrast on a picture of the page.
 */
#include "Features/MainWindow/Presets/FormatPickerView.h"
#include "Features/MainWindow/Presets/OptionButtonRow.h"
#include "Features/MainWindow/Presets/PercentSlider.h"
#include "Features/MainWindow/Presets/PresetsView.h"
#include "Features/MainWindow/Presets/ResizeOptionsView.h"
#include "Features/MainWindow/Presets/SavePresetDialog.h"
#include "Features/MainWindow/Presets/SavedPresetsCard.h"
#include "Features/MainWindow/Presets/SizeModeView.h"
#include "UI/HoverScale.h"
#include "UI/SegmentedControl.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/UserDefaults/UserDefaults.h"
#include "Support/AccentPalettes.h"
#include "Support/DrawnContrast.h"
#include "Support/TemporaryDirectory.h"
#include "WidgetTestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

// Each test gets a fresh store, so it starts from the defaults: PNG, the original dimensions and
// the four built-in presets.
class PresetsPageTest : public testing::Test {
protected:
    // The application object is set up before the page, since no widget can be built without it.
    // The page is shown because visibility checks and mouse clicks need it on screen.
    PresetsPageTest() : m_defaults(QString::fromStdString(m_folder.path().string())), m_store(m_defaults)
    {
        testApplication();
        m_page = std::make_unique<PresetsView>(m_store);
        m_page->resize(880, 900);
        m_page->show();
        processEvents();
    }

    // Returns all the selected positions and not just the first, so comparing with a list of one
    // also proves that nothing else is selected.
    std::vector<int> selectedIndexes(OptionButtonRow* row) const
    {
        std::vector<int> selected;
        for (std::size_t index = 0; index < row->buttons().size(); ++index) {
            if (row->buttons()[index]->isSelected())
                selected.push_back(static_cast<int>(index));
        }
        return selected;
    }

    void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    // The mode picker is a single widget without a button for each segment, so the click has to be
    // aimed at the middle of the segment's rectangle.
    void clickSegment(int index)
    {
        SegmentedControl* control = sizeMode().modeControl();
        QTest::mouseClick(control, Qt::LeftButton, {}, control->segmentRect(index).center());
    }
    SizeModeView& sizeMode() { return *m_page->sizeMode(); }
    QLineEdit& manualField() { return *sizeMode().manualField(); }

    // Read from the labels on screen and not from the store, so a list that failed to refresh is
    // noticed.
    std::vector<QString> presetNames() const
    {
        std::vector<QString> names;
        for (QWidget* row : m_page->savedPresets()->rows())
            names.push_back(row->findChild<QLabel*>("presetName")->text());
        return names;
    }

    void saveWithName(const QString& name)
    {
        // Goes the way a person does, through the button and the dialog. The dialog must open with
        // an empty name and close after Save even when the name turns out to be blank; whether a
        // preset was stored is for the caller to check.
        click(m_page->savePresetButton());
        SavePresetDialog* dialog = m_page->savePresetDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->nameField()->text().isEmpty());
        dialog->nameField()->setText(name);
        click(dialog->saveButton());
        EXPECT_FALSE(m_page->isShowingSavePresetAlert());
    }

    // Destruction runs from the bottom up, so the page goes before the store it works on, and the
    // store before its defaults and folder.
    TemporaryDirectory m_folder;
    UserDefaults m_defaults;
    ConversionSettingsStore m_store;
    std::unique_ptr<PresetsView> m_page;
};

TEST_F(PresetsPageTest, exactlyTheStoresFormatIsSelectedAndAClickWritesIt)
{
    OptionButtonRow* row = m_page->formatPicker()->buttonRow();
    // The card positions used in these tests are 0 for PNG, 1 for JPG, 2 for HEIC and 4 for BMP.
    ASSERT_EQ(row->buttons().size(), 5u);
    EXPECT_EQ(selectedIndexes(row), std::vector<int>{0});
    EXPECT_EQ(row->buttons()[2]->text(), "HEIC");
    click(row->buttons()[2]);
    EXPECT_EQ(m_store.selectedFormat(), OutputFormat::heic);
    EXPECT_EQ(selectedIndexes(row), std::vector<int>{2});
    // Clicking the selected card changes nothing.
    click(row->buttons()[2]);
    EXPECT_EQ(m_store.selectedFormat(), OutputFormat::heic);
    // A change from elsewhere moves the selection.
    m_store.setSelectedFormat(OutputFormat::bmp);
    EXPECT_EQ(selectedIndexes(row), std::vector<int>{4});
}

// Assistive technology hears which format, size target and dimension cap is chosen: each option button is
// checkable and exactly the chosen one is checked, also after a choice; the mode picker tells its value.
TEST_F(PresetsPageTest, optionButtonsTellAssistiveTechnologyWhichIsChosen)
{
    // The size pills are on screen in this mode only, and a click needs a visible widget.
    m_store.setCompressionMode(CompressionMode::targetKB);
    for (OptionButtonRow* row :
         {m_page->formatPicker()->buttonRow(), sizeMode().pillRow(), m_page->resizeOptions()->pillRow()}) {
        // The first pass reads the choice the page starts with, the second the one made by the
        // click at the end of the first.
        for (int pass = 0; pass < 2; ++pass) {
            const std::vector<int> selected = selectedIndexes(row);
            ASSERT_EQ(selected.size(), 1u);
            for (std::size_t index = 0; index < row->buttons().size(); ++index) {
                QAccessibleInterface* button = QAccessible::queryAccessibleInterface(row->buttons()[index]);
                EXPECT_TRUE(button->state().checkable);
                EXPECT_EQ(bool(button->state().checked), static_cast<int>(index) == selected[0]) << index;
            }
            // Picks an option that is not chosen: 1 when 0 is, otherwise 0. Clicking the chosen
            // one would leave the second pass nothing new to see.
            click(row->buttons()[selected[0] == 0 ? 1 : 0]);
        }
    }
    QAccessibleInterface* mode = QAccessible::queryAccessibleInterface(sizeMode().findChild<SegmentedControl*>("modeControl"));
    EXPECT_EQ(mode->text(QAccessible::Name), "Mode");
    EXPECT_EQ(mode->text(QAccessible::Value), "Target Size (KB)");
    EXPECT_EQ(mode->childCount(), 2);
}

// Assistive technology chooses an option with any action the option offers (press, toggle), exactly as a click
// does, and the checked state it reads back is always the choice.
TEST_F(PresetsPageTest, everyAccessibleActionOfAnOptionChoosesItAsAClickDoes)
{
    m_store.setCompressionMode(CompressionMode::targetKB);
    for (OptionButtonRow* row :
         {m_page->formatPicker()->buttonRow(), sizeMode().pillRow(), m_page->resizeOptions()->pillRow()}) {
        // Toggling usually unchecks a checked button. Here it has to act as a choice, so both
        // actions are held to the same result.
        for (const QString& action : {QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::toggleAction()}) {
            SCOPED_TRACE(action.toStdString());
            // Two targets in turn make sure an action really moves the choice. The size pills
            // start on 2, so their first press lands on the option already chosen and must leave
            // it checked.
            for (int chosen : {2, 1}) {
                QAccessibleInterface* option = QAccessible::queryAccessibleInterface(row->buttons()[chosen]);
                ASSERT_NE(option->actionInterface(), nullptr);
                ASSERT_TRUE(option->actionInterface()->actionNames().contains(action));
                option->actionInterface()->doAction(action);
                EXPECT_EQ(selectedIndexes(row), std::vector<int>{chosen});
                for (std::size_t index = 0; index < row->buttons().size(); ++index) {
                    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(row->buttons()[index]);
                    EXPECT_EQ(bool(button->state().checked), static_cast<int>(index) == chosen) << index;
                }
            }
        }
    }
    // Each row ends on option 1, and the store must have followed the accessible actions in all
    // three, not just the buttons' checked states.
    EXPECT_EQ(m_store.selectedFormat(), OutputFormat::jpg);
    EXPECT_EQ(m_store.targetPreset(), allCases<TargetKBPreset>()[1]);
    EXPECT_EQ(m_store.dimensionScale(), allCases<DimensionScale>()[1]);
}

// Each row of options is a named group whose value is the chosen option, as the mode picker's is.
TEST_F(PresetsPageTest, eachOptionGroupTellsItsChoiceAsItsValue)
{
    m_store.setCompressionMode(CompressionMode::targetKB);
    const struct {
        OptionButtonRow* row;
        const char* name;
    } groups[] = {{m_page->formatPicker()->buttonRow(), "Output Format"},
                  {sizeMode().pillRow(), "Target File Size Limit"},
                  {m_page->resizeOptions()->pillRow(), "Max Dimension & Scaling"}};
    for (const auto& group : groups) {
        SCOPED_TRACE(group.name);
        // The same interface object is read before and after the click, so its value has to be
        // looked up at each call and not remembered.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(group.row);
        EXPECT_EQ(accessible->role(), QAccessible::Grouping);
        EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), group.name);
        ASSERT_EQ(selectedIndexes(group.row).size(), 1u);
        EXPECT_EQ(accessible->text(QAccessible::Value).toStdString(),
                  group.row->buttons()[selectedIndexes(group.row)[0]]->text().toStdString());
        // The rows start on 0, 2 and 0, so option 3 is a change in each of them.
        click(group.row->buttons()[3]);
        EXPECT_EQ(accessible->text(QAccessible::Value).toStdString(), group.row->buttons()[3]->text().toStdString());
    }
}

// The chosen option's text stands out 4.5:1 from the fill drawn under it, as a person sees it: the format card's name
// and extension, the chosen size and scale pills, the accent-filled "Save Preset" button and the mode picker's
// segments (the chosen one on its thumb), with the stock palette, a common light-blue accent and dark ones.
TEST_F(PresetsPageTest, theChosenOptionsTextsAreReadableOnTheirFillWhateverTheAccent)
{
    // Saved so that the palettes are all built from it and the application, shared with later
    // tests, gets it back at the end.
    const QPalette stock = QApplication::palette();
    const struct {
        const char* what;
        OptionButtonRow* row;
    } rows[] = {{"format", m_page->formatPicker()->buttonRow()},
                {"size", sizeMode().pillRow()},
                {"scale", m_page->resizeOptions()->pillRow()}};
    for (const auto& choice : accentPalettes(stock)) {
        QApplication::setPalette(choice.palette);
        processEvents();
        // One picture serves all the measurements for this palette, so every area below has to be
        // given in the page's coordinates.
        const QImage shot = m_page->grab().toImage();
        for (const auto& row : rows) {
            const std::vector<int> selected = selectedIndexes(row.row);
            ASSERT_EQ(selected.size(), 1u) << row.what;
            const SelectableOptionButton* option = row.row->buttons()[static_cast<std::size_t>(selected.front())];
            // Inside the border and clear of the round corners; a card's name lies in its upper half, its
            // extension in the lower one.
            const int corner = static_cast<int>(option->look().cornerRadius);
            // The widget is larger than the option drawn in it, by room() on each side, so the
            // rectangle starts there. It is then narrowed by the corner radius and moved from the
            // option's coordinates to the page's.
            const QRect inside = QRect(QPoint(option->room(), option->room()), option->optionSize())
                                     .adjusted(corner, 3, -corner, -3)
                                     .translated(option->mapTo(m_page.get(), QPoint()));
            std::vector<std::pair<std::string, QRect>> texts{{option->text().toStdString(), inside}};
            if (row.row == m_page->formatPicker()->buttonRow()) {
                // The name and the extension may be drawn in different colours, so each half is
                // measured alone; over the whole card the stronger text could hide the weaker one.
                texts = {{"name", inside.adjusted(0, 0, 0, -inside.height() / 2)},
                         {"extension", inside.adjusted(0, inside.height() / 2, 0, 0)}};
            }
            for (const auto& [text, area] : texts) {
                EXPECT_GE(drawnContrast(shot, area), 4.5) << choice.what << " " << row.what << " " << text;
            }
        }
        const QPushButton* save = m_page->savePresetButton();
        // Cuts off the border and the round ends, so that only the text and the fill under it are
        // compared.
        const QRect saveInside = save->rect().adjusted(8, 3, -8, -3).translated(save->mapTo(m_page.get(), QPoint()));
        EXPECT_GE(drawnContrast(shot, saveInside), 4.5) << choice.what << " Save Preset";
        const SegmentedControl* mode = sizeMode().modeControl();
        for (int segment = 0; segment < mode->labels().size(); ++segment) {
            const QRect area = mode->segmentRect(segment);
            EXPECT_GE(drawnContrast(shot, QRect(mode->mapTo(m_page.get(), area.topLeft()), area.size())), 4.5)
                << choice.what << " " << mode->labels()[segment].toStdString()
                << (segment == mode->currentIndex() ? " (chosen)" : "");
        }
        shot.save(QString::fromStdString(
            (testArtifactsDirectory() / ("presets-chosen-options-" + std::string(choice.what) + ".png")).string()));
    }
    QApplication::setPalette(stock);
    processEvents();
}

TEST_F(PresetsPageTest, hoveringAnOptionLiftsItWithoutChangingTheSelection)
{
    SelectableOptionButton* card = m_page->formatPicker()->buttonRow()->buttons()[1];
    // The event is sent straight to the card, so the test does not depend on where the real
    // pointer is.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QCoreApplication::sendEvent(card, &enter);
    EXPECT_TRUE(card->isHovered());
    EXPECT_DOUBLE_EQ(card->hoverScale().targetScale(), 1.03);
    // Border and shadow spring with the lift: any frame on the way has them the same share of the way.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return card->hoverScale().progress() != 0.0 && card->hoverScale().progress() != 1.0; }, 5000));
    // Progress and look are read with no events run in between, so they belong to the same frame.
    // Halfway, at 0.5, the border's opacity would be 0.21, the shadow's radius 4.5 and its offset
    // 2.
    const double progress = card->hoverScale().progress();
    const SelectableOptionLook::State midway = card->lookState();
    // The tolerance is wider here than for the shadow because a colour stores its opacity in
    // limited steps.
    EXPECT_NEAR(card->look().borderColor(midway).alphaF(), 0.12 + 0.18 * progress, 0.005);
    EXPECT_NEAR(card->look().shadowRadius(midway), 3 + 3 * progress, 1e-9);
    EXPECT_NEAR(card->look().shadowOffset(midway), 1 + 2 * progress, 1e-9);
    // The comparison is exact, so the spring has to come to rest on its target and not merely
    // close to it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->hoverScale().scale() == 1.03; }, 5000));
    EXPECT_NEAR(card->look().borderColor(card->lookState()).alphaF(), 0.3, 0.005);
    EXPECT_EQ(card->look().shadowRadius(card->lookState()), 6);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(card, &leave);
    EXPECT_FALSE(card->isHovered());
    // Hovering and leaving must never write to the store; PNG is still the format the page started
    // with.
    EXPECT_EQ(m_store.selectedFormat(), OutputFormat::png);
}

TEST_F(PresetsPageTest, resizePillsFollowAndWriteTheDimensionCap)
{
    OptionButtonRow* pills = m_page->resizeOptions()->pillRow();
    EXPECT_EQ(selectedIndexes(pills), std::vector<int>{0});
    // In this row position 0 is the original size, 2 the 1280 cap and 3 half size.
    click(pills->buttons()[3]);
    EXPECT_EQ(m_store.dimensionScale(), DimensionScale::half);
    click(pills->buttons()[0]);
    EXPECT_EQ(m_store.dimensionScale(), DimensionScale::original);
    // A resize choice must leave the format alone, as the two rows write different settings.
    EXPECT_EQ(m_store.selectedFormat(), OutputFormat::png);
    m_store.setDimensionScale(DimensionScale::max1280);
    EXPECT_EQ(selectedIndexes(pills), std::vector<int>{2});
}

TEST_F(PresetsPageTest, sizePillsChooseTheTargetAndManualShowsASeededField)
{
    OptionButtonRow* pills = sizeMode().pillRow();
    EXPECT_EQ(selectedIndexes(pills), std::vector<int>{2});
    EXPECT_FALSE(sizeMode().manualRow()->isVisible());
    click(pills->buttons()[1]);
    EXPECT_EQ(m_store.targetPreset(), TargetKBPreset::kb200);
    // Set while the manual row is hidden. Choosing manual then brings the row up and fills its
    // field from the store.
    m_store.setCustomTargetKB(-20);
    click(pills->buttons()[5]);
    EXPECT_EQ(m_store.targetPreset(), TargetKBPreset::manual);
    EXPECT_TRUE(sizeMode().manualRow()->isVisible());
    EXPECT_EQ(manualField().text(), "-20");
    // Filling the field must not write back: the stored number stays -20, neither raised nor
    // replaced by a default.
    EXPECT_EQ(m_store.customTargetKB(), -20);
}

TEST_F(PresetsPageTest, theManualFieldWritesEveryWholeNumberAndIgnoresTheRest)
{
    m_store.setTargetPreset(TargetKBPreset::manual);
    EXPECT_EQ(manualField().text(), "500");
    // An empty field holds no number, so the store keeps the last good one.
    manualField().clear();
    EXPECT_EQ(m_store.customTargetKB(), 500);
    std::vector<int64_t> seen;
    // Typed one key at a time, because the store is written after each change of the text: 7, then
    // 75, then 750.
    for (const char* key : {"7", "5", "0"}) {
        QTest::keyClicks(&manualField(), key);
        seen.push_back(m_store.customTargetKB());
    }
    EXPECT_EQ(seen, (std::vector<int64_t>{7, 75, 750}));

    manualField().setText("12");
    // The field lets the letter in; it is the parsing that turns "12a" down. The text and the
    // stored 12 differ from here on.
    QTest::keyClicks(&manualField(), "a");
    EXPECT_EQ(manualField().text(), "12a");
    EXPECT_EQ(m_store.customTargetKB(), 12);
    // Too large for 64 bits, so it is ignored like any other text that is not a number, and not
    // cut down to the largest value.
    manualField().setText("99999999999999999999");
    EXPECT_EQ(m_store.customTargetKB(), 12);
    manualField().setText("+300");
    EXPECT_EQ(m_store.customTargetKB(), 300);
    // The leading space makes the text invalid. The store still holds 300 from the line before,
    // not from this one.
    manualField().setText(" 300");
    EXPECT_EQ(m_store.customTargetKB(), 300);
    manualField().setText("-5");
    EXPECT_EQ(m_store.customTargetKB(), -5);
    // The field stores what was typed, while the active target has a floor: -5 is kept as the
    // custom size and 10 is what it yields.
    EXPECT_EQ(m_store.activeTargetKB(), 10);
}

TEST_F(PresetsPageTest, switchingModesHidesAndReseedsTheManualRow)
{
    m_store.setTargetPreset(TargetKBPreset::manual);
    manualField().setText("12");
    // Leaves text in the field that the store never took, which tells a refilled field from one
    // that merely reappears.
    QTest::keyClicks(&manualField(), "x");
    EXPECT_EQ(manualField().text(), "12x");
    clickSegment(1);
    EXPECT_EQ(m_store.compressionMode(), CompressionMode::quality);
    EXPECT_FALSE(sizeMode().sizeSection()->isVisible());
    EXPECT_TRUE(sizeMode().qualitySection()->isVisible());
    clickSegment(0);
    EXPECT_EQ(m_store.compressionMode(), CompressionMode::targetKB);
    EXPECT_TRUE(sizeMode().manualRow()->isVisible());
    // The row was filled from the store again when it came back, so the rejected "x" is gone.
    EXPECT_EQ(manualField().text(), "12");
}

TEST_F(PresetsPageTest, applyingAManualPresetLeavesTheShownFieldAlone)
{
    m_store.setTargetPreset(TargetKBPreset::manual);
    manualField().setText("640");
    // The row is on screen already, so applying the preset does not bring it up, and only that
    // refills the field. The store moves to 77 while the field keeps the text typed before.
    ConversionPreset preset = ConversionPreset::builtInDefaults()[0];
    preset.targetPreset = TargetKBPreset::manual;
    preset.customTargetKB = 77;
    m_store.applyPreset(preset);
    EXPECT_EQ(m_store.customTargetKB(), 77);
    EXPECT_EQ(manualField().text(), "640");
}

// A preset that brings the manual row on screen shows its own manual size there, the one conversions will use.
TEST_F(PresetsPageTest, applyingAManualPresetWhileTheRowIsHiddenShowsItsSize)
{
    // The row shows only in target size mode with the manual target, so there are three ways for
    // it to be hidden: the wrong target, the wrong mode, or both.
    const struct {
        const char* what;
        CompressionMode mode;
        TargetKBPreset target;
    } hiddenBecause[] = {
        {"another size target", CompressionMode::targetKB, TargetKBPreset::kb500},
        {"the quality mode", CompressionMode::quality, TargetKBPreset::manual},
        {"both", CompressionMode::quality, TargetKBPreset::kb200},
    };
    for (const auto& c : hiddenBecause) {
        SCOPED_TRACE(c.what);
        // Each round puts the stored size back to 500, so the preset's 750 is a change every time.
        m_store.setCustomTargetKB(500);
        m_store.setCompressionMode(c.mode);
        m_store.setTargetPreset(c.target);
        ConversionPreset preset = ConversionPreset::builtInDefaults()[0];
        preset.compressionMode = CompressionMode::targetKB;
        preset.targetPreset = TargetKBPreset::manual;
        preset.customTargetKB = 750;
        // The preset changes mode, target and size in one call. Whichever of them brings the row
        // up, the field must end with the preset's size and not the earlier 500.
        m_store.applyPreset(preset);
        EXPECT_EQ(m_store.customTargetKB(), 750);
        EXPECT_EQ(manualField().text(), "750");
    }
}

TEST_F(PresetsPageTest, theQualitySliderWritesTwentiethsAndThePercentTruncates)
{
    m_store.setCompressionMode(CompressionMode::quality);
    EXPECT_EQ(sizeMode().qualityPercent()->text(), "80%");
    // Slider positions are twentieths: 17 divided by 20 is 0.85.
    sizeMode().qualitySlider()->setValue(17);
    EXPECT_DOUBLE_EQ(m_store.qualityFactor(), 0.85);
    EXPECT_EQ(sizeMode().qualityPercent()->text(), "85%");
    // 0.57 lies at 11.4 twentieths, between two slider positions. Moving the slider to a whole
    // position to show it must not write that position's 0.55 or 0.60 back to the store.
    m_store.setQualityFactor(0.57);
    EXPECT_EQ(sizeMode().qualityPercent()->text(), "56%");
    // Showing a stored quality between steps does not round it.
    EXPECT_DOUBLE_EQ(m_store.qualityFactor(), 0.57);
    // The slider has no position for NaN, yet the label still needs a text, and the page must take
    // it without failing.
    m_store.setQualityFactor(std::nan(""));
    EXPECT_EQ(sizeMode().qualityPercent()->text(), "0%");
}

TEST_F(PresetsPageTest, theFirstLaunchShowsTheFourBuiltInPresets)
{
    // The order counts as well as the names, since other tests pick presets by position.
    EXPECT_EQ(presetNames(), (std::vector<QString>{"Web PNG (<500KB)", "High Quality JPG (85%)",
                                                   "Small Web Image (<100KB)", "HEIC Compressed"}));
    EXPECT_FALSE(m_page->savedPresets()->emptyText()->isVisible());
    QWidget* second = m_page->savedPresets()->rows()[1];
    EXPECT_EQ(second->findChild<QLabel*>("presetSummary")->text(), QString::fromUtf8("JPG \u2022 < 500 KB"));
}

TEST_F(PresetsPageTest, aBlankNameSavesNothingAndAPaddedNameIsStoredAsTyped)
{
    // Nothing but white space counts as blank, so the dialog closes and the four built-in presets
    // remain.
    saveWithName(" \t\n ");
    EXPECT_EQ(m_store.savedPresets().size(), 4u);
    // Blank is judged without the outer spaces, but the name is stored with them.
    saveWithName("  Web ");
    ASSERT_EQ(m_store.savedPresets().size(), 5u);
    EXPECT_EQ(m_store.savedPresets().back().name, "  Web ");
    EXPECT_EQ(presetNames().back(), "  Web ");
    // Names need not be unique. The second save adds a preset with an id of its own and does not
    // replace the first.
    saveWithName("  Web ");
    ASSERT_EQ(m_store.savedPresets().size(), 6u);
    EXPECT_NE(m_store.savedPresets()[4].id, m_store.savedPresets()[5].id);
}

TEST_F(PresetsPageTest, theAlertOpensEmptyAfterACancelledAttempt)
{
    click(m_page->savePresetButton());
    m_page->savePresetDialog()->nameField()->setText("draft");
    click(m_page->savePresetDialog()->cancelButton());
    EXPECT_FALSE(m_page->isShowingSavePresetAlert());
    // Cancelling keeps the draft in the page; it is the next opening that clears it. A change to
    // either step would show in one of these two checks.
    EXPECT_EQ(m_page->newPresetName(), "draft");
    EXPECT_EQ(m_store.savedPresets().size(), 4u);
    click(m_page->savePresetButton());
    EXPECT_TRUE(m_page->savePresetDialog()->nameField()->text().isEmpty());
}

TEST_F(PresetsPageTest, applyingAPresetUpdatesTheCardsAtOnce)
{
    QWidget* highQuality = m_page->savedPresets()->rows()[1];
    // Row 1 is the 85% JPG preset, which differs from the starting state in format and mode, so
    // both cards have something to update.
    click(highQuality->findChild<QToolButton*>("applyPreset"));
    EXPECT_EQ(m_store.selectedFormat(), OutputFormat::jpg);
    EXPECT_EQ(m_store.compressionMode(), CompressionMode::quality);
    EXPECT_EQ(selectedIndexes(m_page->formatPicker()->buttonRow()), std::vector<int>{1});
    EXPECT_TRUE(sizeMode().qualitySection()->isVisible());
    EXPECT_EQ(sizeMode().qualityPercent()->text(), "85%");
    // Applying copies a preset's settings into the current ones and must not add a preset to the
    // list.
    EXPECT_EQ(m_store.savedPresets().size(), 4u);
}

TEST_F(PresetsPageTest, deletingPresetsUpdatesTheListAndShowsTheEmptyText)
{
    // The ids are copied first, because deleting changes the list they come from.
    std::vector<Uuid> ids;
    for (const ConversionPreset& preset : m_store.savedPresets())
        ids.push_back(preset.id);
    m_store.deletePreset(ids[1]);
    EXPECT_EQ(presetNames(), (std::vector<QString>{"Web PNG (<500KB)", "Small Web Image (<100KB)", "HEIC Compressed"}));
    // The list still has the id deleted above, so this also covers an id that is no longer there:
    // it must do nothing and leave the others to be deleted as usual.
    for (const Uuid& id : ids)
        m_store.deletePreset(id);
    processEvents();
    EXPECT_TRUE(m_page->savedPresets()->rows().empty());
    EXPECT_TRUE(m_page->savedPresets()->emptyText()->isVisible());
}

TEST_F(PresetsPageTest, thePresetGridFitsColumnsOfAtLeastTwoHundredPoints)
{
    m_page->resize(880, 900);
    processEvents();
    // The column count follows the card's width, so it is read only after the resize has been
    // handled.
    const int columns = m_page->savedPresets()->columnCount();
    EXPECT_GE(columns, 2);
    // The gaps between columns are counted in, so this is a loose lower bound: it catches one
    // column too many, not a column a few pixels too narrow.
    EXPECT_GE(m_page->savedPresets()->width() / columns, SavedPresetsCard::minimumColumnWidth);
}

} // namespace
