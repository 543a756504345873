#include "Platform/Image/HeicQualitySweep.h"

#include "Platform/Image/HeifAreaEncoder.h"
#include "Platform/Image/HeifTileForecast.h"
#include "Platform/Image/HeifTileGrid.h"
#include "Platform/Image/ImageEncoder.h"
#include "Platform/Image/LossyQuality.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <system_error>
#include <utility>

namespace {

// How far past the limit the tiles under way are expected to take an encoding's data before no new tile of it is
// started while they finish: far enough that a forecast a little off rarely holds back an encoding that fits.
constexpr double settlingMargin = 1.1;

// How near the limit an encoding's expected size leaves its outcome undecided: encoding ahead past it would be a
// coin toss, and a tile encoded in vain at the end of a search is waited for.
constexpr double undecidedBand = 0.03;

// The encodings the search may ask for next are looked at this many deep.
constexpr int lookAhead = 8;

int settingOf(float quality)
{
    return lossyEncoderSetting(UniformType::heic, quality).value_or(0);
}

} // namespace

struct HeicQualitySweep::Grid {
    Grid(const Bitmap& image, HeifTileGrid tiles, unsigned tilesAtOnce)
        : tiles(tiles)
        , tilesAtOnce(tilesAtOnce)
        , forecast(image, tiles)
    {
    }

    enum class TileState { waiting, underWay, coded };

    // The tiles of the grid at one encoder setting.
    struct Encoding {
        int qualityPercent = 0;
        std::vector<TileState> states;
        std::vector<HeifCodedImage> coded;
        std::size_t codedBytes = 0;
        int codedCount = 0;
        int underWay = 0;
        // Settled once its coded data exceeds the limit, or its file was written and judged. Lasts when the tiles'
        // data is let go: a tile's bytes never change.
        enum class Outcome { open, fits, over };
        Outcome outcome = Outcome::open;
        bool failed = false;

        bool complete() const { return codedCount == static_cast<int>(states.size()); }
        bool hasWaitingTiles() const { return codedCount + underWay < static_cast<int>(states.size()); }
    };

    // A tile to encode next.
    struct Pick {
        int setting;
        int tile;
        int x265Threads;
    };

    Encoding& encodingAt(int setting, int qualityPercent)
    {
        Encoding& encoding = encodings[setting];
        if (encoding.states.empty()) {
            encoding.qualityPercent = qualityPercent;
            encoding.states.assign(static_cast<std::size_t>(tiles.tileCount()), TileState::waiting);
            encoding.coded.resize(encoding.states.size());
        }
        return encoding;
    }

    std::optional<double> expectedSize(int tile, int setting) const { return forecast.expectedSize(tile, setting); }

    bool isAsked(int setting) const
    {
        return std::ranges::any_of(asked, [&](float quality) { return settingOf(quality) == setting; });
    }

    // Whether the encoding at `setting` is expected to fit the limit; nothing while nothing is known of the sizes,
    // or while they are expected too near the limit to tell.
    std::optional<bool> expectedToFit(int setting, const Encoding& encoding, std::size_t sizeLimit) const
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

    // Whether the tiles under way are expected to settle the encoding over the limit once finished.
    bool expectedSettledByTilesUnderWay(int setting, const Encoding& encoding, std::size_t sizeLimit) const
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

    // The encodings worth working on, first first: those asked for, then those the search is expected to ask for
    // after the latest.
    std::vector<std::pair<int, int>> plan(const Followers& followers, std::size_t sizeLimit)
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

    // The next tile to encode, if any, of the encodings planned (or of `onlySetting`'s alone).
    std::optional<Pick> choose(const Followers& followers, std::size_t sizeLimit, std::optional<int> onlySetting)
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

    // Encodes one picked tile, the lock released meanwhile.
    void encode(const Bitmap& image, const Pick& pick, std::size_t sizeLimit, std::unique_lock<std::mutex>& lock)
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

    // Lets go of the tiles' data no encoding needs any more: that of the encodings settled or not planned, unless
    // a caller still waits for them. Their sizes stay known to the forecast.
    void release(const std::vector<std::pair<int, int>>& planned)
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

    const HeifTileGrid tiles;
    const unsigned tilesAtOnce;
    HeifTileForecast forecast;
    std::map<int, Encoding> encodings; // by encoder setting
    std::vector<float> asked;          // the qualities callers are waiting for
    std::optional<float> latest;       // the quality last asked for
    std::optional<std::size_t> overheadSeen; // bytes of a written grid beyond its tiles' data
    bool stopping = false;
};

HeicQualitySweep::HeicQualitySweep(const Bitmap& image, std::size_t sizeLimit, Followers followers,
                                   unsigned tilesAtOnce)
    : m_image(image)
    , m_sizeLimit(sizeLimit)
    , m_followers(std::move(followers))
{
    const std::optional<HeifTileGrid> tiles = heifTileGridFor(image);
    if (!tiles) {
        return;
    }
    const unsigned workers = tilesAtOnce > 0 ? tilesAtOnce : heifTilesAtOnce(image, *tiles);
    try {
        m_grid = std::make_unique<Grid>(image, *tiles, workers);
        m_workers.reserve(workers);
    } catch (const std::bad_alloc&) {
        m_grid.reset();
        m_outOfMemory = true;
        return;
    }
    for (unsigned worker = 0; worker < workers; ++worker) {
        try {
            m_workers.emplace_back(&HeicQualitySweep::work, this);
        } catch (const std::system_error&) {
            break; // fewer workers: each takes more tiles; with none, callers encode their own
        }
    }
}

HeicQualitySweep::~HeicQualitySweep()
{
    if (m_grid) {
        std::lock_guard lock(m_mutex);
        m_grid->stopping = true;
    }
    m_changed.notify_all();
    for (std::thread& worker : m_workers) {
        worker.join();
    }
}

void HeicQualitySweep::work()
{
    std::unique_lock lock(m_mutex);
    while (!m_grid->stopping) {
        std::optional<Grid::Pick> pick;
        try {
            pick = m_grid->choose(m_followers, m_sizeLimit, std::nullopt);
        } catch (const std::bad_alloc&) {
            // Out of memory for the plan: the encodings asked for fail rather than wait for ever.
            for (float quality : m_grid->asked) {
                m_grid->encodings.at(settingOf(quality)).failed = true;
            }
            m_changed.notify_all();
        }
        if (!pick) {
            m_changed.wait(lock);
            continue;
        }
        m_grid->encode(m_image, *pick, m_sizeLimit, lock);
        m_changed.notify_all();
    }
}

std::optional<LimitedEncoding> HeicQualitySweep::encodeWhole(float quality) const
{
    EncodedImage bytes = encodeHeifArea(m_image, 0, 0, m_image.width, m_image.height, lossyQualityPercent(quality), {});
    if (!bytes) {
        return std::nullopt;
    }
    return LimitedEncoding::judged(std::move(*bytes), m_sizeLimit);
}

std::optional<LimitedEncoding> HeicQualitySweep::encodeWithin(float quality)
{
    if (m_outOfMemory) {
        return std::nullopt;
    }
    if (!m_grid) {
        return encodeWhole(quality);
    }
    std::unique_lock lock(m_mutex);
    std::optional<LimitedEncoding> result;
    try {
        m_grid->asked.push_back(quality);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    try {
        result = awaitEncoding(quality, lock);
    } catch (const std::bad_alloc&) {
    }
    m_grid->asked.erase(std::ranges::find(m_grid->asked, quality));
    try {
        m_grid->release(m_grid->plan(m_followers, m_sizeLimit));
    } catch (const std::bad_alloc&) {
    }
    m_changed.notify_all();
    return result;
}

std::optional<LimitedEncoding> HeicQualitySweep::awaitEncoding(float quality, std::unique_lock<std::mutex>& lock)
{
    Grid& grid = *m_grid;
    const int setting = settingOf(quality);
    Grid::Encoding& encoding = grid.encodingAt(setting, lossyQualityPercent(quality));
    using Outcome = Grid::Encoding::Outcome;
    // A fitting encoding whose tiles were let go is encoded again.
    if (encoding.outcome == Outcome::fits && !encoding.complete()) {
        encoding.outcome = Outcome::open;
    }
    encoding.failed = false;
    grid.latest = quality;
    m_changed.notify_all();
    const auto settled = [&] { return encoding.failed || encoding.outcome == Outcome::over || encoding.complete(); };
    while (!settled()) {
        // Without workers, the caller encodes its own tiles.
        const std::optional<Grid::Pick> pick =
            m_workers.empty() ? grid.choose(m_followers, m_sizeLimit, setting) : std::nullopt;
        if (pick) {
            grid.encode(m_image, *pick, m_sizeLimit, lock);
            m_changed.notify_all();
        } else {
            m_changed.wait(lock);
        }
    }
    if (encoding.failed) {
        return std::nullopt;
    }
    if (encoding.outcome == Outcome::over) {
        return LimitedEncoding{true, {}};
    }
    std::optional<std::vector<uint8_t>> bytes = writeHeifGrid(grid.tiles.layout, encoding.coded);
    if (!bytes) {
        return std::nullopt;
    }
    grid.overheadSeen = bytes->size() - encoding.codedBytes;
    LimitedEncoding judged = LimitedEncoding::judged(std::move(*bytes), m_sizeLimit);
    encoding.outcome = judged.overLimit ? Outcome::over : Outcome::fits;
    return judged;
}
