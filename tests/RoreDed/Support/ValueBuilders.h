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

// `inner` inside `levels` arrays of one element each.
inline RoreDedValue nestedArrays(int levels, RoreDedValue inner = 1)
{
    for (int level = 0; level < levels; ++level)
        inner = RoreDedArray{std::move(inner)};
    return inner;
}

// `inner` inside `levels` dictionaries of one entry each.
inline RoreDedValue nestedDictionaries(int levels, RoreDedValue inner = 1)
{
    for (int level = 0; level < levels; ++level)
        inner = RoreDedProperties{{"d", std::move(inner)}};
    return inner;
}

// The frames of an exception entry's stack trace.
inline const RoreDedArray& framesOf(const RoreDedProperties& entry)
{
    return *entry.at("stacktrace").getIf<RoreDedProperties>()->at("frames").getIf<RoreDedArray>();
}
