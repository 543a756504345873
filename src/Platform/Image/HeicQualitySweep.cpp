/*
 * Runs the threads of a quality sweep and answers its callers. A caller registers its quality in
 * the grid and waits; workers pick tiles, encode them and wake everyone after each, until the
 * caller's encoding is complete, over the limit or failed. The grid's changing state is shared
 * under one mutex, which is let go while a tile is encoded. Pictures without a grid bypass all
 * this and are encoded on the calling thread.
 */
#include "Platform/Image/HeicQualitySweep.h"

#include "Platform/Image/HeicSweepGrid.h"
#include "Platform/Image/HeifAreaEncoder.h"
#include "Platform/Image/LossyQuality.h"

#include <algorithm>
#include <new>
#include <system_error>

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
        // Reserved before any thread starts, so that running out of memory can still drop the grid
        // while no worker uses it.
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
        // Set under the lock, so that a worker between its check of `stopping` and its wait cannot
        // miss the wake-up and leave the join hanging.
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
                // The entry exists: a caller adds its quality and creates the encoding without
                // releasing the lock in between.
                m_grid->encodings.at(Grid::settingOf(quality)).failed = true;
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
    // Has to come before the test of `m_grid`, which is empty in this case too and would lead to
    // encoding the picture whole.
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
    // Removes one entry only, so another caller waiting for the same quality keeps its tiles. It
    // goes before `plan`, which would otherwise still count this request.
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
    const int setting = Grid::settingOf(quality);
    // The reference stays valid while the lock is released: map entries do not move, and none is
    // erased.
    Grid::Encoding& encoding = grid.encodingAt(setting, lossyQualityPercent(quality));
    using Outcome = Grid::Encoding::Outcome;
    // A fitting encoding whose tiles were let go is encoded again.
    if (encoding.outcome == Outcome::fits && !encoding.complete()) {
        // `choose` passes over encodings that are not open, so the missing tiles would never be
        // encoded and the wait below would not end.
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
    // With 10,000 bytes of tiles in a file of 10,500, the overhead is 500, which later forecasts
    // start from. Under a limit of 10,200 this encoding turns out over only here, since its tiles
    // alone fit.
    grid.overheadSeen = bytes->size() - encoding.codedBytes;
    LimitedEncoding judged = LimitedEncoding::judged(std::move(*bytes), m_sizeLimit);
    encoding.outcome = judged.overLimit ? Outcome::over : Outcome::fits;
    return judged;
}
