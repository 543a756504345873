#pragma once

#include <cstdint>
#include <vector>

// An encoding fits a byte budget when its byte count is at most the budget; a negative budget fits nothing.
inline bool fitsByteBudget(const std::vector<uint8_t>& encoding, int64_t targetSizeBytes)
{
    return targetSizeBytes >= 0 && encoding.size() <= static_cast<uint64_t>(targetSizeBytes);
}
