#pragma once

#include "Engines/ImageEngine/BinarySearchQualityTuner.h"


// The quality search of `BinarySearchQualityTuner`, with the probes of the next levels encoded in parallel before
// it is known which of them the search will reach. Each probe's result depends only on its quality, so following
// the real outcomes through the speculated tree gives the one-by-one search's probes and result exactly; the
// other branches are dropped. At most `concurrentEncodes` encodings run at once, which bounds the memory.
std::optional<TunedEncoding> speculativeQualitySearch(const ImageCodecs::QualityEncoder& encodeAt,
                                                      int concurrentEncodes, std::vector<float>* takenProbes);
