#pragma once

#include "Platform/Image/HeicQualitySweep.h"
#include "Platform/Image/HeifCodedImage.h"
#include "Platform/Image/HeifTileForecast.h"
#include "Platform/Image/HeifTileGrid.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// The state of a sweep's grid: each encoder setting's tiles, coded, under way or waiting; which encodings are
// settled; which tile to encode next, and which tiles' data may be let go. Used under the sweep's lock, which only
// the encoding of a tile itself releases.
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

    // The encoder setting a quality comes to.
    static int settingOf(float quality);

    // The encoding at `setting`, begun with no tile coded when new.
    Encoding& encodingAt(int setting, int qualityPercent);

    std::optional<double> expectedSize(int tile, int setting) const { return forecast.expectedSize(tile, setting); }

    bool isAsked(int setting) const
    {
        return std::ranges::any_of(asked, [&](float quality) { return settingOf(quality) == setting; });
    }

    // Whether the encoding at `setting` is expected to fit the limit; nothing while nothing is known of the sizes,
    // or while they are expected too near the limit to tell.
    std::optional<bool> expectedToFit(int setting, const Encoding& encoding, std::size_t sizeLimit) const;

    // Whether the tiles under way are expected to settle the encoding over the limit once finished.
    bool expectedSettledByTilesUnderWay(int setting, const Encoding& encoding, std::size_t sizeLimit) const;

    // The encodings worth working on, first first: those asked for, then those the search is expected to ask for
    // after the latest.
    std::vector<std::pair<int, int>> plan(const Followers& followers, std::size_t sizeLimit);

    // The next tile to encode, if any, of the encodings planned (or of `onlySetting`'s alone).
    std::optional<Pick> choose(const Followers& followers, std::size_t sizeLimit, std::optional<int> onlySetting);

    // Encodes one picked tile, the lock released meanwhile.
    void encode(const Bitmap& image, const Pick& pick, std::size_t sizeLimit, std::unique_lock<std::mutex>& lock);

    // Lets go of the tiles' data no encoding needs any more: that of the encodings settled or not planned, unless
    // a caller still waits for them. Their sizes stay known to the forecast.
    void release(const std::vector<std::pair<int, int>>& planned);

    const HeifTileGrid tiles;
    const unsigned tilesAtOnce;
    HeifTileForecast forecast;
    std::map<int, Encoding> encodings; // by encoder setting
    std::vector<float> asked;          // the qualities callers are waiting for
    std::optional<float> latest;       // the quality last asked for
    std::optional<std::size_t> overheadSeen; // bytes of a written grid beyond its tiles' data
    bool stopping = false;
};
