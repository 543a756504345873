#pragma once

#include "Platform/Image/Bitmap.h"
#include "Platform/Image/HeifTileGrid.h"

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

// What each tile of a grid is expected to code to at an encoder setting (x265's rate factor: the higher, the
// smaller), from the tiles coded so far at any setting. A tile coded at another setting is expected to scale from
// there as the tiles coded at both settings did; a tile never coded, in proportion to its detail (how much
// neighbouring pixels differ) as the coded ones were. Expectations at a setting are then corrected by how its own
// coded tiles compared with theirs. Only an expectation: it orders work, it never decides an outcome.
class HeifTileForecast {
public:
    HeifTileForecast(const Bitmap& image, const HeifTileGrid& grid);

    void record(int setting, int tile, std::size_t codedSize);

    // The coded size of `tile` at `setting` when known, its expected size otherwise; nothing until some tile has
    // been coded.
    std::optional<double> expectedSize(int tile, int setting) const;

    double detail(int tile) const { return m_detail[static_cast<std::size_t>(tile)]; }

private:
    struct CodedAtSetting {
        std::vector<std::optional<std::size_t>> sizes; // by tile
        double bytes = 0;
        double detail = 0; // of the coded tiles
    };

    std::optional<double> fromOtherSettings(int tile, int setting) const;
    // How much a tile's coded size changes from one setting to the next, as the recorded settings show.
    double measuredStepRatio() const;

    std::vector<double> m_detail;
    std::map<int, CodedAtSetting> m_coded;
    double m_stepRatio;
};
