#pragma once

#include "Engines/ImageEngine/BinarySearchQualityTuner.h"

#include <functional>

// The quality search of `BinarySearchQualityTuner`, with the probes of the next levels encoded in parallel before
// it is known which of them the search will reach. Each probe's result depends only on its quality, so following
// the real outcomes through the speculated tree gives the one-by-one search's probes and result exactly; the
// other branches are dropped. At most `concurrentEncodes` encodings run at once, which bounds the memory.
std::optional<TunedEncoding> speculativeQualitySearch(
    const std::function<std::optional<std::vector<uint8_t>>(float quality)>& encodeAt, int64_t targetSizeBytes,
    int concurrentEncodes, std::vector<float>* takenProbes);
