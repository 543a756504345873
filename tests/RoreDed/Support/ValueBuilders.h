#pragma once

#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

inline const double notANumber = std::numeric_limits<double>::quiet_NaN();
inline const double infinity = std::numeric_limits<double>::infinity();
inline const RoreDedDate someDate{std::chrono::milliseconds(1704164645678)};

inline RoreDedDate atMilliseconds(int64_t milliseconds)
{
    return RoreDedDate(std::chrono::milliseconds(milliseconds));
}

// The bytes of a written document as text.
inline std::string text(const RoreDedData& data)
{
    return std::string(data.begin(), data.end());
}

// `inner` inside `levels` arrays of one element each. Each level takes the one below by moving it (a braced list
// would copy it), so tens of thousands of levels take linear time.
inline RoreDedValue nestedArrays(int levels, RoreDedValue inner = 1)
{
    for (int level = 0; level < levels; ++level) {
        RoreDedArray array;
        array.push_back(std::move(inner));
        inner = std::move(array);
    }
    return inner;
}

// `inner` inside `levels` dictionaries of one entry each, built the same way.
inline RoreDedValue nestedDictionaries(int levels, RoreDedValue inner = 1)
{
    for (int level = 0; level < levels; ++level) {
        RoreDedProperties dictionary;
        dictionary.emplace("d", std::move(inner));
        inner = std::move(dictionary);
    }
    return inner;
}

// The frames of an exception entry's stack trace.
inline const RoreDedArray& framesOf(const RoreDedProperties& entry)
{
    return *entry.at("stacktrace").getIf<RoreDedProperties>()->at("frames").getIf<RoreDedArray>();
}
