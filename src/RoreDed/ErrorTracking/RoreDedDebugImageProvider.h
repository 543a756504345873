#pragma once

#include "RoreDed/ErrorTracking/RoreDedBinaryImageInfo.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

// The loaded images that the frames of handled errors point into, found through the dynamic loader's list.
namespace RoreDedDebugImageProvider {

// The image dictionaries of the loaded images whose load addresses the frames' "image_addr" texts name, in the
// loader's order, each once.
RoreDedArray getDebugImages(const std::vector<RoreDedProperties>& frames);

// The same for every frame of the entries' "stacktrace"s.
RoreDedArray getDebugImagesFromExceptions(const std::vector<RoreDedProperties>& exceptions);

// The loaded images whose load address is in the set: path, build-id as identifier, linked and load address and
// the size up to the end of the last executable segment.
std::vector<RoreDedBinaryImageInfo> getImages(const std::unordered_set<uint64_t>& loadAddresses);

} // namespace RoreDedDebugImageProvider
