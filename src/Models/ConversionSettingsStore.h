#pragma once

#include "Models/ConversionOptions.h"
#include "Models/ConversionPreset.h"
#include "Models/QueueItem.h"
#include "Models/Uuid.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

class UserDefaults;

// The one observable state of the conversion side: the current settings, the main window's page, the queue
// (newest first) and the saved presets. It lives on the GUI thread; every property has its own change signal,
// emitted after an assignment that changed the value, followed by `changed()`. Only the presets outlive the
// process: they are stored as one JSON array in the user defaults.
class ConversionSettingsStore : public QObject {
    Q_OBJECT

public:
    // Reads the saved presets from `defaults`, which must outlive the store.
    explicit ConversionSettingsStore(UserDefaults& defaults, QObject* parent = nullptr);

    // The process's store over the standard user defaults, made on first use and never released.
    static ConversionSettingsStore& shared();

    OperationTask activeTask() const { return m_activeTask; }
    OutputFormat selectedFormat() const { return m_selectedFormat; }
    CompressionMode compressionMode() const { return m_compressionMode; }
    TargetKBPreset targetPreset() const { return m_targetPreset; }
    int64_t customTargetKB() const { return m_customTargetKB; }
    double qualityFactor() const { return m_qualityFactor; }
    DimensionScale dimensionScale() const { return m_dimensionScale; }
    SidebarTab activeSidebarTab() const { return m_activeSidebarTab; }
    const std::vector<QueueItem>& queueItems() const { return m_queueItems; }
    const std::vector<ConversionPreset>& savedPresets() const { return m_savedPresets; }

    void setActiveTask(OperationTask task);
    void setSelectedFormat(OutputFormat format);
    void setCompressionMode(CompressionMode mode);
    void setTargetPreset(TargetKBPreset preset);
    // Any integer is accepted; activeTargetKB() clamps it.
    void setCustomTargetKB(int64_t kilobytes);
    void setQualityFactor(double factor);
    void setDimensionScale(DimensionScale scale);
    void setActiveSidebarTab(SidebarTab tab);
    void setQueueItems(std::vector<QueueItem> items);
    // Stores the list in the user defaults, also when it did not change.
    void setSavedPresets(std::vector<ConversionPreset> presets);

    // The size target in kilobytes: the preset's value, or for `manual` the user's figure but at least 10.
    int64_t activeTargetKB() const;
    // The title of the panel's action button for these files.
    QString getSmartDefaultActionTitle(const std::vector<std::filesystem::path>& urls) const;

    // Queues each file at the front, in the given order, so the last one ends up first. A file that is still
    // waiting in the queue is not queued twice; an unreadable size counts as 0.
    void addFilesToQueue(const std::vector<std::filesystem::path>& urls);
    // Applies `change` to the item with this id. False when the queue holds no such item.
    bool updateQueueItem(const Uuid& id, const std::function<void(QueueItem&)>& change);
    // Takes for a run, in one change of the list, every `queued` item that `wanted` accepts (asked in list order,
    // newest first): each becomes `processing`, so that no other run takes it. Gives the taken items in list order.
    std::vector<QueueItem> takeQueuedItems(const std::function<bool(const QueueItem&)>& wanted);
    // Gives back items a run took but will not convert: those of them still `processing` wait as `queued` again.
    void releaseQueueItems(const std::vector<QueueItem>& items);

    // Saves the current settings as a new preset at the end of the list.
    void addPreset(const QString& name);
    // Copies the preset's six settings into the store; the operation, the page and the lists stay.
    void applyPreset(const ConversionPreset& preset);
    // Removes every preset with this id.
    void deletePreset(const Uuid& id);

signals:
    void activeTaskChanged();
    void selectedFormatChanged();
    void compressionModeChanged();
    void targetPresetChanged();
    void customTargetKBChanged();
    void qualityFactorChanged();
    void dimensionScaleChanged();
    void activeSidebarTabChanged();
    void queueItemsChanged();
    void savedPresetsChanged();
    // After any property's own signal, for views that redraw on every change.
    void changed();

private:
    template <typename Value>
    void assign(Value& field, Value value, void (ConversionSettingsStore::*signal)());
    void loadPresetsFromUserDefaults();
    void savePresetsToUserDefaults();

    UserDefaults& m_defaults;
    OperationTask m_activeTask = OperationTask::convertFormat;
    OutputFormat m_selectedFormat = OutputFormat::png;
    CompressionMode m_compressionMode = CompressionMode::targetKB;
    TargetKBPreset m_targetPreset = TargetKBPreset::kb500;
    int64_t m_customTargetKB = 500;
    double m_qualityFactor = 0.8;
    DimensionScale m_dimensionScale = DimensionScale::original;
    SidebarTab m_activeSidebarTab = SidebarTab::presets;
    std::vector<QueueItem> m_queueItems;
    std::vector<ConversionPreset> m_savedPresets;
};
