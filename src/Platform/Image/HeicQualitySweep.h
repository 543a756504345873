#pragma once

#include "Platform/Image/Bitmap.h"
#include "Platform/Image/LimitedEncoding.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// Encodes one picture as HEIC at the qualities a quality search asks for, each against one size limit.
//
// A picture larger than one tile is a grid whose tiles are encoded alone (see HeifTileGrid.h), several at once, and
// an encoding is settled as soon as its tiles' data alone exceeds the limit. Tiles expected to code largest go
// first, so that this comes with few tiles; no new tile of an encoding starts while those under way are expected
// to settle it. Cores that its own tiles leave free encode, ahead of time, the tiles of the encoding the search is
// expected to ask for next: what each encoding of the search will be followed by is told by `followers`, and
// which of the two by the sizes expected of the tiles (see HeifTileForecast.h). Whatever was encoded ahead, in
// whatever order, each encoding's bytes are those of encoding it alone: a tile's bytes depend only on the picture,
// the tile and the encoder setting.
//
// Smaller pictures, and those with alpha, are encoded whole when asked for.
class HeicQualitySweep {
public:
    // The qualities the search asks for after `quality` (0...1): when its encoding fits the limit, when it does
    // not. Nothing after its last.
    using Followers = std::function<std::optional<std::pair<float, float>>(float quality)>;

    // `image` must be well formed and outlive the sweep. `tilesAtOnce` is how many tiles may be encoded at once (0:
    // as the cores and the memory allow); it changes no bytes. Without `followers`, nothing is encoded ahead.
    HeicQualitySweep(const Bitmap& image, std::size_t sizeLimit, Followers followers = {}, unsigned tilesAtOnce = 0);
    // Waits for the tiles under way.
    ~HeicQualitySweep();

    HeicQualitySweep(const HeicQualitySweep&) = delete;
    HeicQualitySweep& operator=(const HeicQualitySweep&) = delete;

    // The encoding at `quality` judged against the limit; nothing when the encoder failed. Safe to call from
    // several threads at once.
    std::optional<LimitedEncoding> encodeWithin(float quality);

    // The grid's state, defined and used by the implementation.
    struct Grid;

private:
    void work();
    std::optional<LimitedEncoding> awaitEncoding(float quality, std::unique_lock<std::mutex>& lock);
    std::optional<LimitedEncoding> encodeWhole(float quality) const;

    const Bitmap& m_image;
    const std::size_t m_sizeLimit;
    const Followers m_followers;
    std::unique_ptr<Grid> m_grid; // nothing when the picture is encoded whole
    bool m_outOfMemory = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread> m_workers;
};
