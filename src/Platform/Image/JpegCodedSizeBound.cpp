#include "Platform/Image/JpegCodedSizeBound.h"

#include <cmath>

namespace jpegencoder {

void CodedSizeBound::add(const SymbolFrequencies& counted, uint64_t extraBits)
{
    uint64_t symbols = 0;
    for (int slot = 0; slot < slotCount; ++slot) {
        for (int symbol = 0; symbol < 256; ++symbol) {
            if (const int64_t count = counted[slot][symbol]) {
                m_counts[slot][symbol].fetch_add(count, std::memory_order_relaxed);
                symbols += static_cast<uint64_t>(count);
            }
        }
    }
    const double totalSymbols = static_cast<double>(m_symbols.fetch_add(symbols, std::memory_order_relaxed) + symbols);
    const double bits = static_cast<double>(m_extraBits.fetch_add(extraBits, std::memory_order_relaxed) + extraBits);
    // No table has more than 256 symbols, whose entropy is at most 8 bits: far from the limit, nothing to work out.
    if (exceeded() || bits + 8 * totalSymbols <= m_limitBits)
        return;
    // Each table's entropy, N log2 N - sum of n log2 n over its symbols' counts n, from counts that other threads
    // may be raising meanwhile: any snapshot is a part of the final counts, and the bound holds for it.
    double entropyBits = 0;
    for (int slot = 0; slot < slotCount; ++slot) {
        double total = 0;
        double sum = 0;
        for (int symbol = 0; symbol < 256; ++symbol) {
            if (const int64_t count = m_counts[slot][symbol].load(std::memory_order_relaxed)) {
                const double n = static_cast<double>(count);
                total += n;
                sum += n * std::log2(n);
            }
        }
        if (total > 0)
            entropyBits += total * std::log2(total) - sum;
    }
    // A margin far beyond the rounding of these sums.
    constexpr double roundingMargin = 64;
    if (bits + entropyBits - roundingMargin > m_limitBits)
        m_exceeded.store(true, std::memory_order_relaxed);
}

} // namespace jpegencoder
