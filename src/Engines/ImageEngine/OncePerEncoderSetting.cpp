/*
 * Wraps a quality encoder so that qualities which come to the same encoder setting can share one
 * encoding. The returned function answers from a mutex-guarded memo when it can, and otherwise
 * encodes and records the outcome. A quality without a setting bypasses the memo.
 */
#include "Engines/ImageEngine/OncePerEncoderSetting.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

struct SettingMemo {
    std::mutex mutex;
    std::map<int, QualityProbe::Outcome> outcomes;
    std::optional<int> fittingSetting;
    std::vector<uint8_t> fittingBytes;

    std::optional<QualityProbe> find(int setting)
    {
        std::lock_guard lock(mutex);
        const auto found = outcomes.find(setting);
        if (found == outcomes.end())
            return std::nullopt;
        if (found->second != QualityProbe::Outcome::fits)
            return QualityProbe{found->second, {}};
        // Only the latest fit keeps its bytes: after 40 fits and then 60 fits, asking for 40 finds
        // nothing, so it is encoded again.
        if (fittingSetting != setting)
            return std::nullopt;
        return QualityProbe{QualityProbe::Outcome::fits, fittingBytes};
    }

    void remember(int setting, const QualityProbe& probe)
    {
        std::lock_guard lock(mutex);
        outcomes[setting] = probe.outcome;
        if (probe.outcome == QualityProbe::Outcome::fits) {
            fittingSetting = setting;
            fittingBytes = probe.bytes;
        }
    }
};

} // namespace

ImageCodecs::QualityEncoder oncePerEncoderSetting(ImageCodecs::QualityEncoder encodeAt,
                                                  std::function<std::optional<int>(float quality)> settingOf)
{
    // Held by pointer so that copies of the returned function share one memo.
    auto memo = std::make_shared<SettingMemo>();
    return [encodeAt = std::move(encodeAt), settingOf = std::move(settingOf), memo](float quality) {
        const std::optional<int> setting = settingOf(quality);
        if (!setting)
            return encodeAt(quality);
        if (std::optional<QualityProbe> known = memo->find(*setting))
            return std::move(*known);
        // Runs outside the lock, so probes stay parallel; two threads missing the same setting may
        // both encode it.
        QualityProbe probe = encodeAt(quality);
        // A failure may be passing (memory): the setting is tried again.
        if (probe.outcome != QualityProbe::Outcome::failed)
            memo->remember(*setting, probe);
        return probe;
    };
}
