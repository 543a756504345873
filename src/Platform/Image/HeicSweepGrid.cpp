#include "Platform/Image/HeicSweepGrid.h"

#include "Platform/Image/ImageEncoder.h"
#include "Platform/Image/LossyQuality.h"

#include <cmath>
#include <new>

namespace {

// How far past the limit the tiles under way are expected to take an encoding's data before no new tile of it is
// started while they finish: far enough that a forecast a little off rarely holds back an encoding that fits.
constexpr double settlingMargin = 1.1;

// How near the limit an encoding's expected size leaves its outcome undecided: encoding ahead past it would be a
// coin toss, and a tile encoded in vain at the end of a search is waited for.
constexpr double undecidedBand = 0.03;

// The encodings the search may ask for next are looked at this many deep.
constexpr int lookAhead = 8;

} // namespace

int HeicQualitySweep::Grid::settingOf(float quality)
{
    return lossyEncoderSetting(UniformType::heic, quality).value_or(0);
}

HeicQualitySweep::Grid::Encoding& HeicQualitySweep::Grid::encodingAt(int setting, int qualityPercent)
{
    Encoding& encoding = encodings[setting];
    if (encoding.states.empty()) {
        encoding.qualityPercent = qualityPercent;
        encoding.states.assign(static_cast<std::size_t>(tiles.tileCount()), TileState::waiting);
        encoding.coded.resize(encoding.states.size());
    }
    return encoding;
}

std::optional<bool> HeicQualitySweep::Grid::expectedToFit(int setting, const Encoding& encoding,
                                                          std::size_t sizeLimit) const
{
    if (encoding.outcome != Encoding::Outcome::open) {
        return encoding.outcome == Encoding::Outcome::fits;
    }
    double total = overheadSeen.value_or(0);
    for (int tile = 0; tile < tiles.tileCount(); ++tile) {
        const std::optional<double> expected = expectedSize(tile, setting);
        if (!expected) {
            return std::nullopt;
        }
        total += *expected;
    }
    const double limit = static_cast<double>(sizeLimit);
    if (std::abs(total - limit) < limit * undecidedBand) {
        return std::nullopt;
    }
    return total <= limit;
}

bool HeicQualitySweep::Grid::expectedSettledByTilesUnderWay(int setting, const Encoding& encoding,
                                                            std::size_t sizeLimit) const
{
    if (encoding.underWay == 0) {
        return false;
    }
    double expected = static_cast<double>(encoding.codedBytes);
    for (std::size_t tile = 0; tile < encoding.states.size(); ++tile) {
        if (encoding.states[tile] == TileState::underWay) {
            expected += expectedSize(static_cast<int>(tile), setting).value_or(0);
        }
    }
    return expected > static_cast<double>(sizeLimit) * settlingMargin;
}

std::vector<std::pair<int, int>> HeicQualitySweep::Grid::plan(const Followers& followers, std::size_t sizeLimit)
{
    std::vector<std::pair<int, int>> settings; // setting, quality percent
    const auto add = [&](float quality) {
        const int setting = settingOf(quality);
        if (std::ranges::find(settings, setting, &std::pair<int, int>::first) == settings.end()) {
            settings.emplace_back(setting, lossyQualityPercent(quality));
        }
        return setting;
    };
    for (float quality : asked) {
        add(quality);
    }
    std::optional<float> quality = latest;
    for (int depth = 0; quality && followers && depth < lookAhead; ++depth) {
        const int setting = add(*quality);
        const std::optional<bool> fits =
            expectedToFit(setting, encodingAt(setting, lossyQualityPercent(*quality)), sizeLimit);
        const std::optional<std::pair<float, float>> next = followers(*quality);
        if (!fits || !next) {
            break;
        }
        quality = *fits ? next->first : next->second;
    }
    return settings;
}

std::optional<HeicQualitySweep::Grid::Pick> HeicQualitySweep::Grid::choose(const Followers& followers,
                                                                           std::size_t sizeLimit,
                                                                           std::optional<int> onlySetting)
{
    std::vector<std::pair<int, int>> planned = plan(followers, sizeLimit);
    bool aheadSeen = false;
    for (const auto& [setting, qualityPercent] : planned) {
        if (onlySetting && setting != *onlySetting) {
            continue;
        }
        Encoding& encoding = encodingAt(setting, qualityPercent);
        const bool askedFor = isAsked(setting);
        if (encoding.outcome != Encoding::Outcome::open || (encoding.failed && !askedFor)) {
            continue;
        }
        // Only the next encoding not yet settled is encoded ahead: the further, the likelier a wrong guess.
        if (!askedFor && std::exchange(aheadSeen, true)) {
            break;
        }
        if (!encoding.hasWaitingTiles()) {
            continue;
        }
        // Until some tile is coded, sizes are unknown: half as many tiles start, with twice the threads each,
        // so that an encoding far over the limit is told from fewer tiles at the same speed.
        unsigned wave = tilesAtOnce;
        if (!expectedSize(0, setting)) {
            wave = std::max(1u, tilesAtOnce / 2);
            if (static_cast<unsigned>(encoding.underWay) >= wave) {
                continue;
            }
        } else if (expectedSettledByTilesUnderWay(setting, encoding, sizeLimit)) {
            continue;
        }
        std::optional<int> largest;
        double largestSize = 0;
        for (int tile = 0; tile < tiles.tileCount(); ++tile) {
            if (encoding.states[static_cast<std::size_t>(tile)] != TileState::waiting) {
                continue;
            }
            const double size = expectedSize(tile, setting).value_or(forecast.detail(tile));
            if (!largest || size > largestSize) {
                largest = tile;
                largestSize = size;
            }
        }
        return Pick{setting, *largest, x265ThreadsPerTile(wave)};
    }
    return std::nullopt;
}

void HeicQualitySweep::Grid::encode(const Bitmap& image, const Pick& pick, std::size_t sizeLimit,
                                    std::unique_lock<std::mutex>& lock)
{
    Encoding& encoding = encodings.at(pick.setting);
    const auto tile = static_cast<std::size_t>(pick.tile);
    encoding.states[tile] = TileState::underWay;
    ++encoding.underWay;
    const int qualityPercent = encoding.qualityPercent;
    lock.unlock();
    std::optional<HeifCodedImage> coded;
    try {
        coded = encodeHeifTile(image, tiles, pick.tile, qualityPercent, pick.x265Threads);
    } catch (const std::bad_alloc&) {
    }
    lock.lock();
    --encoding.underWay;
    if (coded) {
        try {
            forecast.record(pick.setting, pick.tile, coded->data.size());
        } catch (const std::bad_alloc&) {
            coded.reset();
        }
    }
    if (!coded) {
        encoding.states[tile] = TileState::waiting;
        encoding.failed = true;
        return;
    }
    encoding.states[tile] = TileState::coded;
    encoding.codedBytes += coded->data.size();
    ++encoding.codedCount;
    encoding.coded[tile] = std::move(*coded);
    if (encoding.codedBytes > sizeLimit) {
        encoding.outcome = Encoding::Outcome::over;
    }
}

void HeicQualitySweep::Grid::release(const std::vector<std::pair<int, int>>& planned)
{
    for (auto& [setting, encoding] : encodings) {
        const bool kept = encoding.outcome == Encoding::Outcome::open
                          && std::ranges::find(planned, setting, &std::pair<int, int>::first) != planned.end();
        if (kept || isAsked(setting)) {
            continue;
        }
        for (std::size_t tile = 0; tile < encoding.states.size(); ++tile) {
            if (encoding.states[tile] == TileState::coded) {
                encoding.states[tile] = TileState::waiting;
                encoding.coded[tile] = {};
            }
        }
        encoding.codedBytes = 0;
        encoding.codedCount = 0;
    }
}
