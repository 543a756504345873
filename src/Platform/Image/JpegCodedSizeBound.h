#pragma once

#include "Platform/Image/JpegEncoderHuffman.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace jpegencoder {

// How often each symbol occurs, by table slot.
using SymbolFrequencies = std::array<std::array<int64_t, 256>, slotCount>;

// Tells, while several threads are still counting a file's symbols, that its entropy-coded data will exceed a size
// limit whatever the rest of the picture holds. No code of the symbols, the optimal Huffman code included, takes
// fewer bits than their entropy, counting more symbols only adds bits, and every extra bit is written: the
// entropy of the symbols counted so far plus their extra bits is a lower bound of the final size. So the answer
// is never wrong, only sometimes late.
class CodedSizeBound {
public:
    explicit CodedSizeBound(std::size_t sizeLimit)
        : m_limitBits(8.0 * static_cast<double>(sizeLimit))
    {
    }

    // Adds symbols counted since the last call and their extra bits, and checks the bound.
    void add(const SymbolFrequencies& counted, uint64_t extraBits);

    // Whether the data already counted exceeds the limit.
    bool exceeded() const { return m_exceeded.load(std::memory_order_relaxed); }

private:
    std::array<std::array<std::atomic<int64_t>, 256>, slotCount> m_counts{};
    std::atomic<uint64_t> m_symbols{0};
    std::atomic<uint64_t> m_extraBits{0};
    std::atomic<bool> m_exceeded{false};
    const double m_limitBits;
};

} // namespace jpegencoder
