/*
 * Holds the conversion settings, the file queue and the saved presets, and tells listeners when
 * they change. Setters go through assign, which stores a differing value and then emits the
 * signals. Queue operations edit a copy of the list and hand it to setQueueItems, so one operation
 * notifies at most once. The presets are loaded during construction and written to UserDefaults
 * whenever setSavedPresets runs.
 */
#include "Models/ConversionSettingsStore.h"

#include "Platform/UserDefaults/UserDefaults.h"

#include <QtGlobal>

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_set>

namespace {

// The smallest manual size target; anything lower cannot hold an image worth having.
constexpr int64_t minimumManualTargetKB = 10;

} // namespace

ConversionSettingsStore::ConversionSettingsStore(UserDefaults& defaults, QObject* parent)
    : QObject(parent), m_defaults(defaults)
{
    loadPresetsFromUserDefaults();
}

ConversionSettingsStore& ConversionSettingsStore::shared()
{
    // The store is never deleted, so its destructor does not run at process exit, when Qt's
    // application object may already be gone.
    static ConversionSettingsStore* store = new ConversionSettingsStore(UserDefaults::standard());
    return *store;
}

// An equal value returns early, so a listener that writes the same value back does not start a
// loop. The field is updated before the signals go out, so listeners read the new value; the
// field's own signal comes before changed().
template <typename Value>
void ConversionSettingsStore::assign(Value& field, Value value, void (ConversionSettingsStore::*signal)())
{
    if (field == value)
        return;
    field = std::move(value);
    emit(this->*signal)();
    emit changed();
}

void ConversionSettingsStore::setActiveTask(OperationTask task)
{
    assign(m_activeTask, task, &ConversionSettingsStore::activeTaskChanged);
}

void ConversionSettingsStore::setSelectedFormat(OutputFormat format)
{
    assign(m_selectedFormat, format, &ConversionSettingsStore::selectedFormatChanged);
}

void ConversionSettingsStore::setCompressionMode(CompressionMode mode)
{
    assign(m_compressionMode, mode, &ConversionSettingsStore::compressionModeChanged);
}

void ConversionSettingsStore::setTargetPreset(TargetKBPreset preset)
{
    assign(m_targetPreset, preset, &ConversionSettingsStore::targetPresetChanged);
}

void ConversionSettingsStore::setCustomTargetKB(int64_t kilobytes)
{
    assign(m_customTargetKB, kilobytes, &ConversionSettingsStore::customTargetKBChanged);
}

void ConversionSettingsStore::setQualityFactor(double factor)
{
    assign(m_qualityFactor, factor, &ConversionSettingsStore::qualityFactorChanged);
}

void ConversionSettingsStore::setDimensionScale(DimensionScale scale)
{
    assign(m_dimensionScale, scale, &ConversionSettingsStore::dimensionScaleChanged);
}

void ConversionSettingsStore::setActiveSidebarTab(SidebarTab tab)
{
    assign(m_activeSidebarTab, tab, &ConversionSettingsStore::activeSidebarTabChanged);
}

void ConversionSettingsStore::setQueueItems(std::vector<QueueItem> items)
{
    assign(m_queueItems, std::move(items), &ConversionSettingsStore::queueItemsChanged);
}

void ConversionSettingsStore::setSavedPresets(std::vector<ConversionPreset> presets)
{
    assign(m_savedPresets, std::move(presets), &ConversionSettingsStore::savedPresetsChanged);
    // Saving does not depend on a change: an equal list emits nothing but is still written, which
    // also replaces a stored list that could not be read.
    savePresetsToUserDefaults();
}

int64_t ConversionSettingsStore::activeTargetKB() const
{
    if (const std::optional<int64_t> kilobytes = kbValue(m_targetPreset))
        return *kilobytes;
    // The minimum applies only to manual sizes and only on reading: a custom size of 5 gives 10
    // here, while m_customTargetKB stays 5.
    return std::max(m_customTargetKB, minimumManualTargetKB);
}

QString ConversionSettingsStore::getSmartDefaultActionTitle(const std::vector<std::filesystem::path>& urls) const
{
    // Numbers go through std::to_string, which ignores the locale's digit grouping.
    const std::string count = std::to_string(urls.size());
    std::string title;
    switch (m_activeTask) {
    case OperationTask::convertFormat: {
        const std::string format(rawValue(m_selectedFormat));
        // None and one file share the title without a count: with JPG selected, three files give
        // "Convert 3 files to JPG" and an empty list gives "Convert to JPG".
        title = urls.size() > 1 ? "Convert " + count + " files to " + format : "Convert to " + format;
        break;
    }
    case OperationTask::compressFile: {
        const std::string target = std::to_string(activeTargetKB());
        title = urls.size() > 1 ? "Compress " + count + " files under " + target + " KB"
                                : "Compress under " + target + " KB";
        break;
    }
    }
    return QString::fromStdString(title);
}

void ConversionSettingsStore::addFilesToQueue(const std::vector<std::filesystem::path>& urls)
{
    // Looked up in a set and gathered apart, so that queueing thousands of files stays linear.
    std::unordered_set<std::filesystem::path> waiting;
    for (const QueueItem& item : m_queueItems) {
        // Only items still waiting block a repeat, so a file whose earlier item has left the
        // queued state can be added again.
        if (item.status.isQueued())
            waiting.insert(item.sourceURL);
    }
    std::vector<QueueItem> added;
    for (const std::filesystem::path& url : urls) {
        // The insertion fails both for a file already waiting and for one that appears twice in
        // urls.
        if (!waiting.insert(url).second)
            continue;
        // Format and target size are recorded now, so later changes to the settings leave items
        // already in the queue as they are.
        added.push_back(QueueItem{Uuid::random(), url, QueueItemStatus::queued(), fileSizeOrZero(url), 0,
                                  std::chrono::system_clock::now(), m_selectedFormat, activeTargetKB()});
    }
    // Each file goes to the front in turn, so the last one ends up first.
    std::vector<QueueItem> items(std::make_move_iterator(added.rbegin()), std::make_move_iterator(added.rend()));
    // Adding a, b and c to a queue that holds x gives c, b, a, x.
    items.insert(items.end(), m_queueItems.begin(), m_queueItems.end());
    setQueueItems(std::move(items));
}

bool ConversionSettingsStore::updateQueueItem(const Uuid& id, const std::function<void(QueueItem&)>& change)
{
    const auto found =
        std::find_if(m_queueItems.begin(), m_queueItems.end(), [&](const QueueItem& item) { return item.id == id; });
    if (found == m_queueItems.end())
        return false;
    // The change is made on a copy because assign compares old with new; editing m_queueItems in
    // place would make the two equal and send no signal. The final result tells whether the id was
    // found, not whether anything changed.
    std::vector<QueueItem> items = m_queueItems;
    change(items[static_cast<std::size_t>(found - m_queueItems.begin())]);
    setQueueItems(std::move(items));
    return true;
}

std::vector<QueueItem> ConversionSettingsStore::takeQueuedItems(const std::function<bool(const QueueItem&)>& wanted)
{
    std::vector<QueueItem> items = m_queueItems;
    std::vector<QueueItem> taken;
    for (QueueItem& item : items) {
        if (!item.status.isQueued() || !wanted(item))
            continue;
        // The status is set before the item is copied to taken, so the caller's copy agrees with
        // the queue, and a later call skips the item.
        item.status = QueueItemStatus::processing(0, 1);
        taken.push_back(item);
    }
    if (!taken.empty())
        setQueueItems(std::move(items));
    return taken;
}

// Undoes takeQueuedItems for items that were not carried through. It matches by id and checks the
// status in the store, not in the caller's copy, so an item that is no longer processing keeps its
// status and a removed one does not come back.
void ConversionSettingsStore::releaseQueueItems(const std::vector<QueueItem>& released)
{
    std::unordered_set<Uuid> ids;
    for (const QueueItem& item : released)
        ids.insert(item.id);
    std::vector<QueueItem> items = m_queueItems;
    for (QueueItem& item : items) {
        if (ids.count(item.id) && item.status.asProcessing())
            item.status = QueueItemStatus::queued();
    }
    setQueueItems(std::move(items));
}

void ConversionSettingsStore::addPreset(const QString& name)
{
    std::vector<ConversionPreset> presets = m_savedPresets;
    presets.push_back(ConversionPreset{Uuid::random(), name.toStdString(), m_selectedFormat, m_compressionMode,
                                       m_targetPreset, m_customTargetKB, m_qualityFactor, m_dimensionScale});
    setSavedPresets(std::move(presets));
}

// Each setter notifies by itself, so a preset that differs in all six settings emits changed() six
// times, and listeners can see old and new settings mixed in between.
void ConversionSettingsStore::applyPreset(const ConversionPreset& preset)
{
    // The manual size goes first: whoever shows it when the mode or target brings it on screen then finds the
    // preset's own size, not the one it replaces.
    setCustomTargetKB(preset.customTargetKB);
    setSelectedFormat(preset.outputFormat);
    setCompressionMode(preset.compressionMode);
    setTargetPreset(preset.targetPreset);
    setQualityFactor(preset.qualityFactor);
    setDimensionScale(preset.dimensionScale);
}

void ConversionSettingsStore::deletePreset(const Uuid& id)
{
    std::vector<ConversionPreset> presets = m_savedPresets;
    // An unknown id removes nothing, yet the list is still written by setSavedPresets.
    std::erase_if(presets, [&](const ConversionPreset& preset) { return preset.id == id; });
    setSavedPresets(std::move(presets));
}

void ConversionSettingsStore::loadPresetsFromUserDefaults()
{
    // The test is for the key, not for an empty list, so a user who deleted every preset does not
    // get the built-in ones back. Saving them at first launch also fixes their random ids for
    // later launches.
    if (!m_defaults.contains(DefaultsKey::savedPresets)) {
        // First launch: the built-in presets become the user's list.
        setSavedPresets(ConversionPreset::builtInDefaults());
        return;
    }
    const std::optional<QByteArray> stored = m_defaults.data(DefaultsKey::savedPresets);
    // This text remains when the key exists but no bytes come back; otherwise decodePresets
    // replaces it with its own reason.
    std::string whyNot = "the stored value cannot be read";
    if (stored) {
        if (std::optional<std::vector<ConversionPreset>> presets = decodePresets(stored->toStdString(), &whyNot)) {
            m_savedPresets = std::move(*presets);
            return;
        }
    }
    // A list we cannot read is still the user's: work from the built-in presets, keep a copy of the stored bytes,
    // and leave them in place until the user saves or deletes a preset.
    qWarning("Saved presets cannot be used (%s); showing the built-in presets instead", whyNot.c_str());
    // Assigned directly because setSavedPresets would overwrite the stored bytes at once.
    m_savedPresets = ConversionPreset::builtInDefaults();
    if (stored) {
        if (const std::optional<platformfiles::Error> error
            = m_defaults.setData(DefaultsKey::unreadableSavedPresets, *stored))
            qWarning("Cannot keep a copy of the unreadable presets: %s", error->localizedDescription.c_str());
    }
}

void ConversionSettingsStore::savePresetsToUserDefaults()
{
    const std::optional<std::string> bytes = encodePresets(m_savedPresets);
    // When a preset has no JSON form nothing is written, so the previously stored list stays in
    // place.
    if (!bytes)
        return;
    if (const std::optional<platformfiles::Error> error
        = m_defaults.setData(DefaultsKey::savedPresets, QByteArray::fromStdString(*bytes)))
        qWarning("Cannot save the presets: %s", error->localizedDescription.c_str());
}
