#pragma once

#include "Platform/Image/JpegEncoderHuffman.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace jpegencoder {

// The symbols of a run of blocks in coding order, each with its table slot and the extra bits that follow its
// code, as the pass that counts them finds them: the pass that writes them then needs neither the transform nor
// the quantiser again. Four bytes a symbol, in blocks of 64 KB, so growing copies nothing.
class SymbolRecord {
public:
    // False, with nothing added, when memory runs out.
    bool add(int slot, int symbol, int extra, int extraBits)
    {
        if (m_count == m_chunks.size() * chunkSize && !grow())
            return false;
        m_chunks[m_count / chunkSize][m_count % chunkSize] =
            static_cast<uint32_t>(symbol) | static_cast<uint32_t>(slot) << 8 | static_cast<uint32_t>(extraBits) << 10
            | (static_cast<uint32_t>(extra) & 0xFFFF) << 16;
        ++m_count;
        return true;
    }

    std::size_t size() const { return m_count; }
    // Forgets the symbols from `count` on.
    void truncate(std::size_t count) { m_count = count; }

    // Writes every symbol, its code from `codes` followed by its extra bits.
    void writeTo(BitSink& sink, const std::array<HuffmanCode, slotCount>& codes) const;

private:
    static constexpr std::size_t chunkSize = std::size_t(1) << 14;
    bool grow();

    std::vector<std::unique_ptr<uint32_t[]>> m_chunks;
    std::size_t m_count = 0;
};

} // namespace jpegencoder
