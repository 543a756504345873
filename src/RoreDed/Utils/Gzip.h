#pragma once

#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedExpected.h"

#include <cstdint>
#include <string>

namespace Gzip {
inline constexpr int32_t maxWindowBits = 15;
}

// A zlib compression level.
struct CompressionLevel {
    int32_t rawValue;

    static constexpr CompressionLevel noCompression() { return {0}; }
    static constexpr CompressionLevel bestSpeed() { return {1}; }
    static constexpr CompressionLevel bestCompression() { return {9}; }
    static constexpr CompressionLevel defaultCompression() { return {-1}; }
};

// A failure of zlib, by the status it returned.
struct GzipError {
    enum class Kind { stream, data, memory, buffer, version, unknown };

    Kind kind = Kind::unknown;
    int32_t code = 0;    // the zlib status
    std::string message; // zlib's message, or "Unknown gzip error" when it gave none that is valid text

    GzipError(int32_t code, const char* zlibMessage);
    const std::string& localizedDescription() const { return message; }
};

// Compresses the bytes in memory with deflate, memory level 9 and the default strategy. Window bits of
// 15 + 16 = 31 give a gzip member with header and trailer. Empty input gives empty output, without a header.
RoreDedExpected<RoreDedData, GzipError> gzipped(const RoreDedData& data,
                                                CompressionLevel level = CompressionLevel::defaultCompression(),
                                                int32_t wBits = Gzip::maxWindowBits + 16);
