#include "Platform/Image/JpegSymbolRecord.h"

#include <algorithm>
#include <new>
#include <utility>

namespace jpegencoder {

bool SymbolRecord::grow()
{
    try {
        m_chunks.push_back(std::make_unique_for_overwrite<uint32_t[]>(chunkSize));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void SymbolRecord::writeTo(BitSink& target, const std::array<HuffmanCode, slotCount>& codes) const
{
    // A local sink, whose state the compiler keeps in registers: stores through its byte pointer cannot touch it.
    BitSink sink = std::move(target);
    for (std::size_t begin = 0; begin < m_count; begin += chunkSize) {
        const uint32_t* symbols = m_chunks[begin / chunkSize].get();
        const std::size_t count = std::min(chunkSize, m_count - begin);
        for (std::size_t i = 0; i < count; ++i) {
            const uint32_t packed = symbols[i];
            const int symbol = static_cast<int>(packed & 0xFF);
            const HuffmanCode& code = codes[(packed >> 8) & 3];
            const int extraBits = static_cast<int>((packed >> 10) & 0xF);
            const uint32_t extra = (packed >> 16) & ((1u << extraBits) - 1);
            // At most 16 bits of code and 11 extra bits, put at once.
            sink.put(code.code[symbol] << extraBits | extra, code.length[symbol] + extraBits);
        }
    }
    target = std::move(sink);
}

} // namespace jpegencoder
