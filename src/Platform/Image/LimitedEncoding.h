#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// An encoding made against a size limit: an encoder that finds it certain to exceed the limit before finishing
// it stops and says `overLimit`, without bytes; otherwise the whole file, which may still exceed the limit.
struct LimitedEncoding {
    bool overLimit = false;
    std::vector<uint8_t> bytes;

    // A finished file, judged against the limit.
    static LimitedEncoding judged(std::vector<uint8_t> bytes, std::size_t sizeLimit)
    {
        const bool over = bytes.size() > sizeLimit;
        return LimitedEncoding{over, std::move(bytes)};
    }
};
