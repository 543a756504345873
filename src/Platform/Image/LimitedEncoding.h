#pragma once

#include <cstdint>
#include <vector>

// An encoding made against a size limit: an encoder that finds it certain to exceed the limit before finishing
// it stops and says `overLimit`, without bytes; otherwise the whole file, which may still exceed the limit.
struct LimitedEncoding {
    bool overLimit = false;
    std::vector<uint8_t> bytes;
};
