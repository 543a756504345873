/*
 * Exercises the settings store through its public calls: starting values, derived target sizes and
 * button titles, the file queue, change signals and preset storage. Fixture tests run over a
 * UserDefaults object in a temporary folder, and a second store built on that same object plays
 * the part of a relaunch. Presets are the part that reaches storage, so those tests read or plant
 * raw bytes behind the store's back. The last test covers the shared instance and must redirect
 * the configuration folder before first asking for it.
 */
#include "Models/ConversionSettingsStore.h"

#include "Platform/UserDefaults/UserDefaults.h"
#include "Support/CommaDecimalLocale.h"
#include "Support/TemporaryDirectory.h"

#include <QLocale>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

using nlohmann::json;

namespace {

// googletest builds a new fixture object for each test, so a test begins with no stored presets
// unless it plants some with storePresets().
class ConversionSettingsStoreTest : public testing::Test {
protected:
    // The first-launch test looks for the preset file under this same path, so the two must change
    // together.
    QString defaultsFolder() const { return QString::fromStdString((m_folder / "config" / "Vemblark").string()); }
    std::filesystem::path file(const char* name) const { return m_folder / name; }
    // The stream is a temporary that closes at the end of its statement, so all the bytes are on
    // disk before the path is returned and the store can read the right size at once.
    std::filesystem::path writeFile(const char* name, std::size_t size) const
    {
        std::ofstream(file(name), std::ios::binary) << std::string(size, 'x');
        return file(name);
    }
    // Reads the raw bytes without going through a store; the result is empty when nothing has been
    // saved under the key.
    std::optional<QByteArray> storedPresets() const { return m_defaults.data(DefaultsKey::savedPresets); }
    // setData() returns an empty optional on success. A failed ASSERT leaves only this helper, not
    // the calling test, which goes on but is still marked as failed.
    void storePresets(const QByteArray& bytes) { ASSERT_EQ(m_defaults.setData(DefaultsKey::savedPresets, bytes), std::nullopt); }

    // Must stay declared before m_defaults: members are initialised in declaration order, and
    // defaultsFolder() reads m_folder while m_defaults is being built.
    TemporaryDirectory m_folder;
    UserDefaults m_defaults{defaultsFolder()};
};

// Keeps the queue's order and drops everything else, so that tests can compare whole queues
// although ids and creation times differ on every run.
std::vector<std::filesystem::path> sources(const std::vector<QueueItem>& items)
{
    std::vector<std::filesystem::path> paths;
    for (const QueueItem& item : items)
        paths.push_back(item.sourceURL);
    return paths;
}

TEST_F(ConversionSettingsStoreTest, StartsFromTheDefaultSettings)
{
    ConversionSettingsStore store(m_defaults);
    EXPECT_EQ(store.activeTask(), OperationTask::convertFormat);
    EXPECT_EQ(store.selectedFormat(), OutputFormat::png);
    EXPECT_EQ(store.compressionMode(), CompressionMode::targetKB);
    EXPECT_EQ(store.targetPreset(), TargetKBPreset::kb500);
    EXPECT_EQ(store.customTargetKB(), 500);
    EXPECT_EQ(store.qualityFactor(), 0.8);
    EXPECT_EQ(store.dimensionScale(), DimensionScale::original);
    EXPECT_EQ(store.activeSidebarTab(), SidebarTab::presets);
    EXPECT_TRUE(store.queueItems().empty());
    EXPECT_EQ(store.savedPresets(), ConversionPreset::builtInDefaults());
    // The preset and the custom figure are both 500 here; the next test tells them apart.
    EXPECT_EQ(store.activeTargetKB(), 500);
}

TEST_F(ConversionSettingsStoreTest, ActiveTargetClampsTheManualFigureToTenKilobytes)
{
    struct Case {
        TargetKBPreset preset;
        int64_t custom;
        int64_t expected;
    };
    // The floor of 10 belongs to the manual preset alone: manual with 5 gives 10, with 11 gives
    // 11. Other presets ignore the custom figure, so mb1 with 5 gives 1000, which also shows that
    // a megabyte counts as 1000 KB here. INT64_MIN checks that the floor holds at the very end of
    // the range.
    const Case cases[] = {
        {TargetKBPreset::manual, 5, 10},   {TargetKBPreset::manual, 0, 10},
        {TargetKBPreset::manual, -3, 10},  {TargetKBPreset::manual, 10, 10},
        {TargetKBPreset::manual, 11, 11},  {TargetKBPreset::manual, INT64_MIN, 10},
        {TargetKBPreset::mb1, 5, 1000},    {TargetKBPreset::mb2, 99999, 2000},
        {TargetKBPreset::under100, 7, 100}, {TargetKBPreset::kb200, 7, 200},
    };
    ConversionSettingsStore store(m_defaults);
    for (const Case& c : cases) {
        store.setTargetPreset(c.preset);
        store.setCustomTargetKB(c.custom);
        EXPECT_EQ(store.activeTargetKB(), c.expected) << rawValue(c.preset) << " " << c.custom;
    }
}

TEST_F(ConversionSettingsStoreTest, ActionTitleNamesTheFormatOrTheTarget)
{
    struct Case {
        OperationTask task;
        OutputFormat format;
        CompressionMode mode;
        TargetKBPreset preset;
        int64_t custom;
        std::size_t fileCount;
        const char* expected;
    };
    // The number of files appears from two upwards; none and one read alike. Compress titles use
    // the active target after its floor, so a manual 3 reads "under 10 KB". The quality row still
    // names its 200 KB preset, as the compression mode plays no part in the title.
    const Case cases[] = {
        {OperationTask::convertFormat, OutputFormat::png, CompressionMode::targetKB, TargetKBPreset::kb500, 500, 0, "Convert to PNG"},
        {OperationTask::convertFormat, OutputFormat::heic, CompressionMode::targetKB, TargetKBPreset::kb500, 500, 1, "Convert to HEIC"},
        {OperationTask::convertFormat, OutputFormat::heic, CompressionMode::targetKB, TargetKBPreset::kb500, 500, 3, "Convert 3 files to HEIC"},
        {OperationTask::compressFile, OutputFormat::png, CompressionMode::quality, TargetKBPreset::kb200, 500, 2, "Compress 2 files under 200 KB"},
        {OperationTask::compressFile, OutputFormat::png, CompressionMode::targetKB, TargetKBPreset::kb500, 500, 1, "Compress under 500 KB"},
        {OperationTask::compressFile, OutputFormat::jpg, CompressionMode::targetKB, TargetKBPreset::manual, 1234567, 1234, "Compress 1234 files under 1234567 KB"},
        {OperationTask::compressFile, OutputFormat::jpg, CompressionMode::targetKB, TargetKBPreset::manual, 3, 0, "Compress under 10 KB"},
    };
    ConversionSettingsStore store(m_defaults);
    for (const Case& c : cases) {
        store.setActiveTask(c.task);
        store.setSelectedFormat(c.format);
        store.setCompressionMode(c.mode);
        store.setTargetPreset(c.preset);
        store.setCustomTargetKB(c.custom);
        // One path repeated is enough, because the title depends on the length of the list and not
        // on distinct files: 1234 copies read as "1234 files".
        const std::vector<std::filesystem::path> urls(c.fileCount, "/tmp/a.png");
        EXPECT_EQ(store.getSmartDefaultActionTitle(urls).toStdString(), c.expected);
    }
}

TEST_F(ConversionSettingsStoreTest, ActionTitleNumbersIgnoreTheLocale)
{
    CommaDecimalLocale locale;
    // Checked before Qt's default locale is changed, so that a failure here returns with nothing
    // to restore.
    ASSERT_TRUE(locale.isActive()) << locale.whyNot();
    // A default-constructed QLocale holds the current default. It has to be taken before
    // setDefault(), which affects the whole process, and put back at the end for the tests that
    // follow.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    ConversionSettingsStore store(m_defaults);
    store.setActiveTask(OperationTask::compressFile);
    store.setTargetPreset(TargetKBPreset::manual);
    store.setCustomTargetKB(1234567);
    const std::vector<std::filesystem::path> urls(1500, "/tmp/a.png");
    // German grouping would turn these numbers into 1.500 and 1.234.567.
    EXPECT_EQ(store.getSmartDefaultActionTitle(urls).toStdString(), "Compress 1500 files under 1234567 KB");
    QLocale::setDefault(previous);
}

TEST_F(ConversionSettingsStoreTest, AddedFilesGoToTheFrontNewestFirstWithTheirSettings)
{
    ConversionSettingsStore store(m_defaults);
    store.setSelectedFormat(OutputFormat::jpg);
    store.setTargetPreset(TargetKBPreset::kb200);
    const auto a = writeFile("a.png", 11), b = writeFile("b.png", 22), c = writeFile("c.png", 33);
    // The two clock readings enclose both calls, which lets createdAt be checked without knowing
    // its exact value.
    const auto before = std::chrono::system_clock::now();
    store.addFilesToQueue({a});
    store.addFilesToQueue({b, c});
    const auto after = std::chrono::system_clock::now();

    // Each file goes to the front in turn, also within one call: a gives {a}, then b gives {b, a},
    // then c gives {c, b, a}.
    EXPECT_EQ(sources(store.queueItems()), (std::vector<std::filesystem::path>{c, b, a}));
    const QueueItem& newest = store.queueItems().front();
    EXPECT_EQ(newest.status, QueueItemStatus::queued());
    EXPECT_EQ(newest.originalSizeBytes, 33);
    EXPECT_EQ(newest.convertedSizeBytes, 0);
    EXPECT_EQ(newest.appliedFormat, OutputFormat::jpg);
    // The item records the figure in force when it was added, here the 200 of the kb200 preset and
    // not the custom figure.
    EXPECT_EQ(newest.appliedTargetKB, 200);
    EXPECT_GE(newest.createdAt, before);
    EXPECT_LE(newest.createdAt, after);
    EXPECT_NE(store.queueItems()[0].id, store.queueItems()[1].id);
}

TEST_F(ConversionSettingsStoreTest, AFileStillWaitingIsNotQueuedTwice)
{
    ConversionSettingsStore store(m_defaults);
    const auto a = writeFile("a.png", 5), b = writeFile("b.png", 6);
    // The second a is skipped, not moved: the queue goes {a}, {b, a} and stays so. Moving it to
    // the front would give {a, b}.
    store.addFilesToQueue({a, b, a});
    EXPECT_EQ(sources(store.queueItems()), (std::vector<std::filesystem::path>{b, a}));
    store.addFilesToQueue({a});
    EXPECT_EQ(store.queueItems().size(), 2u);
}

TEST_F(ConversionSettingsStoreTest, AFileWhoseItemIsNoLongerWaitingIsQueuedAgain)
{
    // Only a queued item blocks its file from being added again. An item in processing no longer
    // counts as waiting, just like one that has completed or failed.
    const QueueItemStatus finished[] = {QueueItemStatus::completed("/out/a.jpg"), QueueItemStatus::failed("Nope"),
                                        QueueItemStatus::processing(0, 1)};
    for (const QueueItemStatus& status : finished) {
        // A new store for each status starts with an empty queue even though m_defaults is shared,
        // so the count of two below holds on every pass.
        ConversionSettingsStore store(m_defaults);
        const auto a = writeFile("a.png", 5);
        store.addFilesToQueue({a});
        ASSERT_TRUE(store.updateQueueItem(store.queueItems()[0].id, [&](QueueItem& item) { item.status = status; }));
        store.addFilesToQueue({a});
        ASSERT_EQ(store.queueItems().size(), 2u);
        EXPECT_EQ(store.queueItems()[0].status, QueueItemStatus::queued());
        // The earlier item keeps its outcome and moves down one place; adding the file again does
        // not reset it.
        EXPECT_EQ(store.queueItems()[1].status, status);
    }
}

TEST_F(ConversionSettingsStoreTest, AMissingFileIsQueuedWithASizeOfZero)
{
    ConversionSettingsStore store(m_defaults);
    store.addFilesToQueue({file("missing.heic")});
    ASSERT_EQ(store.queueItems().size(), 1u);
    EXPECT_EQ(store.queueItems()[0].originalSizeBytes, 0);
}

TEST_F(ConversionSettingsStoreTest, ItemsAreUpdatedInPlaceById)
{
    ConversionSettingsStore store(m_defaults);
    const auto a = writeFile("a.png", 5), b = writeFile("b.png", 6);
    store.addFilesToQueue({a, b});
    // Attached after the files were added, so the count starts from zero and covers only the
    // updates below.
    QSignalSpy queueChanged(&store, &ConversionSettingsStore::queueItemsChanged);

    // The queue is {b, a}, so index 1 is a. Updating the item that is not in front shows that the
    // id decides, not the position.
    const Uuid oldest = store.queueItems()[1].id;
    EXPECT_TRUE(store.updateQueueItem(oldest, [](QueueItem& item) { item.status = QueueItemStatus::processing(0, 1); }));
    EXPECT_EQ(store.queueItems()[1].status, QueueItemStatus::processing(0, 1));
    EXPECT_EQ(store.queueItems()[0].status, QueueItemStatus::queued());
    EXPECT_EQ(queueChanged.count(), 1);

    // With an unknown id the callback must not run at all, which ADD_FAILURE would report, and no
    // signal may follow.
    EXPECT_FALSE(store.updateQueueItem(Uuid::random(), [](QueueItem&) { ADD_FAILURE(); }));
    store.setQueueItems({});
    EXPECT_FALSE(store.updateQueueItem(oldest, [](QueueItem&) { ADD_FAILURE(); }));
    // One signal for the successful update and one for setQueueItems(); the two failed updates add
    // none.
    EXPECT_EQ(queueChanged.count(), 2);
}

TEST_F(ConversionSettingsStoreTest, EachPropertyAnnouncesItsOwnChange)
{
    ConversionSettingsStore store(m_defaults);
    // A single built-in preset, so that the list differs from the full one the store starts with.
    const std::vector<ConversionPreset> onePreset{ConversionPreset::builtInDefaults()[2]};
    QSignalSpy anyChange(&store, &ConversionSettingsStore::changed);
    struct Case {
        void (ConversionSettingsStore::*signal)();
        std::function<void()> change;
    };
    // Each new value must differ from the store's starting value, or the first call would rightly
    // stay silent. For the queue, the repeated call is silent because x.png is still waiting; the
    // file need not exist.
    const Case cases[] = {
        {&ConversionSettingsStore::activeTaskChanged, [&] { store.setActiveTask(OperationTask::compressFile); }},
        {&ConversionSettingsStore::selectedFormatChanged, [&] { store.setSelectedFormat(OutputFormat::bmp); }},
        {&ConversionSettingsStore::compressionModeChanged, [&] { store.setCompressionMode(CompressionMode::quality); }},
        {&ConversionSettingsStore::targetPresetChanged, [&] { store.setTargetPreset(TargetKBPreset::mb2); }},
        {&ConversionSettingsStore::customTargetKBChanged, [&] { store.setCustomTargetKB(-4); }},
        {&ConversionSettingsStore::qualityFactorChanged, [&] { store.setQualityFactor(0.3); }},
        {&ConversionSettingsStore::dimensionScaleChanged, [&] { store.setDimensionScale(DimensionScale::half); }},
        {&ConversionSettingsStore::activeSidebarTabChanged, [&] { store.setActiveSidebarTab(SidebarTab::formats); }},
        {&ConversionSettingsStore::queueItemsChanged, [&] { store.addFilesToQueue({file("x.png")}); }},
        {&ConversionSettingsStore::savedPresetsChanged, [&] { store.setSavedPresets(onePreset); }},
    };
    int expectedChanges = 0;
    for (const Case& c : cases) {
        QSignalSpy spy(&store, c.signal);
        c.change();
        EXPECT_EQ(spy.count(), 1);
        // anyChange lives through the whole loop, so its total rises by one per case. A stray
        // signal from a repeated call would upset the total in the case after it.
        EXPECT_EQ(anyChange.count(), ++expectedChanges);
        c.change();  // the same value again changes nothing
        EXPECT_EQ(spy.count(), 1);
    }
}

TEST_F(ConversionSettingsStoreTest, ApplyingAPresetCopiesItsSixSettingsOnly)
{
    ConversionSettingsStore store(m_defaults);
    // Task and tab are moved off their defaults first, so that a reset by applyPreset() would show
    // as well as an overwrite.
    store.setActiveTask(OperationTask::compressFile);
    store.setActiveSidebarTab(SidebarTab::queue);
    const std::vector<ConversionPreset> presetsBefore = store.savedPresets();
    // All six settings differ from the store's defaults, so one that was not copied would be
    // noticed.
    const ConversionPreset preset{Uuid::random(), "Tiny", OutputFormat::heic, CompressionMode::quality,
                                  TargetKBPreset::manual, 77, 0.42, DimensionScale::max1280};
    store.applyPreset(preset);
    EXPECT_EQ(store.selectedFormat(), OutputFormat::heic);
    EXPECT_EQ(store.compressionMode(), CompressionMode::quality);
    EXPECT_EQ(store.targetPreset(), TargetKBPreset::manual);
    EXPECT_EQ(store.customTargetKB(), 77);
    EXPECT_EQ(store.qualityFactor(), 0.42);
    EXPECT_EQ(store.dimensionScale(), DimensionScale::max1280);
    EXPECT_EQ(store.activeTask(), OperationTask::compressFile);
    EXPECT_EQ(store.activeSidebarTab(), SidebarTab::queue);
    EXPECT_EQ(store.savedPresets(), presetsBefore);
}

TEST_F(ConversionSettingsStoreTest, PresetsAddedAndDeletedPersistAcrossANewStore)
{
    Uuid added;
    {
        // This store is gone before the next one is made, so what the second store knows can only
        // come from m_defaults.
        ConversionSettingsStore store(m_defaults);
        store.setSelectedFormat(OutputFormat::tiff);
        store.setQualityFactor(0.33);
        store.addPreset("  My TIFF  ");
        store.addPreset("  My TIFF  ");
        // Four built-in presets and two new ones at the end, indices 4 and 5. Equal names are
        // allowed, and spaces around a name are kept.
        ASSERT_EQ(store.savedPresets().size(), 6u);
        added = store.savedPresets()[4].id;
        store.deletePreset(store.savedPresets()[0].id);
        // With the first preset gone, index 4 now holds the second "My TIFF". Three built-in
        // presets and the first "My TIFF" remain, which puts the latter at index 3.
        store.deletePreset(store.savedPresets()[4].id);
    }
    ConversionSettingsStore reopened(m_defaults);
    ASSERT_EQ(reopened.savedPresets().size(), 4u);
    EXPECT_EQ(reopened.savedPresets()[0].name, "High Quality JPG (85%)");
    EXPECT_EQ(reopened.savedPresets()[3].id, added);
    EXPECT_EQ(reopened.savedPresets()[3].name, "  My TIFF  ");
    EXPECT_EQ(reopened.savedPresets()[3].outputFormat, OutputFormat::tiff);
    EXPECT_EQ(reopened.savedPresets()[3].qualityFactor, 0.33);
    // Only the presets outlive the store.
    EXPECT_EQ(reopened.selectedFormat(), OutputFormat::png);
}

TEST_F(ConversionSettingsStoreTest, TheFirstLaunchStoresTheBuiltInPresets)
{
    ASSERT_FALSE(storedPresets());
    // Constructing the store is enough to write the presets; no setter has to be called.
    ConversionSettingsStore store(m_defaults);
    ASSERT_TRUE(storedPresets());
    EXPECT_EQ(decodePresets(storedPresets()->toStdString()), ConversionPreset::builtInDefaults());
    EXPECT_TRUE(std::filesystem::exists(m_folder / "config" / "Vemblark" / "Vemblark_SavedPresets_v1"));
}

TEST_F(ConversionSettingsStoreTest, AStoredEmptyListStaysEmpty)
{
    // An empty list is a valid saved value, as after deleting every preset, and must not be
    // mistaken for having nothing stored, which brings the built-in presets.
    storePresets("[]");
    ConversionSettingsStore store(m_defaults);
    EXPECT_TRUE(store.savedPresets().empty());
    EXPECT_EQ(storedPresets(), QByteArray("[]"));
}

TEST_F(ConversionSettingsStoreTest, StoredPresetsWithLowerCaseIdsAreRead)
{
    // Choices are stored as texts such as "Quality %" and "1 MB", and a whole number is accepted
    // for qualityFactor. A field that could not be read would reject the entire list and leave
    // four built-in presets instead of this one.
    storePresets(R"([{"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","name":"n","outputFormat":"BMP",
        "compressionMode":"Quality %","targetPreset":"1 MB","customTargetKB":1,"qualityFactor":1,
        "dimensionScale":"1920px"}])");
    ConversionSettingsStore store(m_defaults);
    ASSERT_EQ(store.savedPresets().size(), 1u);
    EXPECT_EQ(store.savedPresets()[0].id.toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST_F(ConversionSettingsStoreTest, UnreadableStoredPresetsAreKeptUntilTheUserSavesPresets)
{
    json damaged = json::parse(*encodePresets(ConversionPreset::builtInDefaults()));
    damaged[1]["outputFormat"] = "WEBP";  // written by a newer version, perhaps
    // Three kinds of damage: a well-formed list with one unknown format, text that is no JSON, and
    // JSON of the wrong shape.
    const QByteArray cases[] = {QByteArray::fromStdString(damaged.dump()), "not json at all", "{\"a\":1}"};
    for (const QByteArray& stored : cases) {
        storePresets(stored);
        // Clears the copy left by the previous case, so that the check below proves this case made
        // its own.
        ASSERT_EQ(m_defaults.removeValue(DefaultsKey::unreadableSavedPresets), std::nullopt);
        {
            ConversionSettingsStore store(m_defaults);
            EXPECT_EQ(store.savedPresets(), ConversionPreset::builtInDefaults());
            // Applying a preset changes settings but not the list, so it must not cause a save
            // over the unread bytes.
            store.applyPreset(store.savedPresets()[1]);
        }
        // A second launch finds the same bytes, not the built-in presets written over them.
        ConversionSettingsStore store(m_defaults);
        EXPECT_EQ(storedPresets(), stored);
        EXPECT_EQ(m_defaults.data(DefaultsKey::unreadableSavedPresets), stored);

        // Adding a preset is a real change to the list, so now the four built-in presets and the
        // new one replace the stored bytes. The copy under the second key still holds the
        // original.
        store.addPreset("Fresh start");
        const std::optional<std::vector<ConversionPreset>> saved = decodePresets(storedPresets()->toStdString());
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->size(), 5u);
        EXPECT_EQ(m_defaults.data(DefaultsKey::unreadableSavedPresets), stored);
    }
}

TEST_F(ConversionSettingsStoreTest, DeletingAPresetSavesAlsoWhenNothingMatched)
{
    // Starting from unreadable bytes makes the save visible: the store shows the built-in presets
    // without writing them, so finding them stored afterwards proves that deletePreset() saved.
    storePresets("garbage");
    ConversionSettingsStore store(m_defaults);
    store.deletePreset(Uuid::random());
    EXPECT_EQ(decodePresets(storedPresets()->toStdString()), ConversionPreset::builtInDefaults());
}

TEST_F(ConversionSettingsStoreTest, APresetListThatCannotBeEncodedIsNotStored)
{
    ConversionSettingsStore store(m_defaults);
    const QByteArray before = *storedPresets();
    // JSON has no way to write NaN, and addPreset() takes over the current quality, so the whole
    // list can no longer be encoded.
    store.setQualityFactor(std::nan(""));
    store.addPreset("Broken");
    // The list in memory grows to five while storage keeps the last good four: a failed encoding
    // neither undoes the change nor damages what was saved.
    EXPECT_EQ(store.savedPresets().size(), 5u);
    EXPECT_EQ(storedPresets(), before);
}

TEST(ConversionSettingsStoreShared, IsOneInstanceOverTheUsersConfigurationFolder)
{
    // Nothing else in this program touches the shared store, so it is first made here.
    TemporaryDirectory configuration;
    // The last argument replaces a value that is already set, so the test does not write to the
    // real configuration folder of whoever runs it.
    setenv("XDG_CONFIG_HOME", configuration.path().c_str(), 1);
    ConversionSettingsStore& store = ConversionSettingsStore::shared();
    EXPECT_EQ(&store, &ConversionSettingsStore::shared());
    EXPECT_EQ(store.savedPresets(), ConversionPreset::builtInDefaults());
    EXPECT_TRUE(std::filesystem::exists(configuration / "Vemblark" / "Vemblark_SavedPresets_v1"));
}

} // namespace
