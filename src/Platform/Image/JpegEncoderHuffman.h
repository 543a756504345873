#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Huffman coding for baseline JPEG: tables optimised for a file's own symbol statistics, and bit writers.
namespace jpegencoder {

// Which of the four Huffman tables a block uses: luminance or chrominance, DC or AC.
enum HuffmanSlot { luminanceDc, luminanceAc, chrominanceDc, chrominanceAc, slotCount };

struct HuffmanCode {
    std::array<uint32_t, 256> code{};
    std::array<uint8_t, 256> length{};
    std::array<uint8_t, 17> counts{}; // codes of each length 1...16, as the DHT marker stores them
    std::vector<uint8_t> symbols;
};

// The optimal length-limited code for the symbol frequencies, as in the JPEG standard's Annex K.2 (and libjpeg):
// a reserved symbol keeps any code from being all ones.
HuffmanCode optimalCode(const std::array<int64_t, 256>& frequencies);

// One part of the entropy-coded data, without stuffing, to be joined to the others afterwards. Its buffer is sized
// beforehand (`prepare`), since the coded length is known from the symbol counts before any bit is written, so
// putting checks no room. Bits are packed most significant first and stored 32 at a time as they fill.
struct BitSink {
    std::unique_ptr<uint8_t[]> bytes;
    std::size_t size = 0; // bytes stored, a multiple of four
    uint64_t pending = 0; // the last `pendingCount` bits, not yet stored
    int pendingCount = 0; // below 32 between puts

    // Room for `bits` bits. Throws std::bad_alloc.
    void prepare(uint64_t bits) { bytes = std::make_unique_for_overwrite<uint8_t[]>(bits / 8 + 4); }

    // The low `count` bits of `value` (at most 32), those above them ignored.
    void put(uint32_t value, int count)
    {
        pending = pending << count | (value & ((uint64_t(1) << count) - 1));
        pendingCount += count;
        if (pendingCount >= 32) {
            pendingCount -= 32;
            const uint32_t word = static_cast<uint32_t>(pending >> pendingCount);
            const uint32_t bigEndian = __builtin_bswap32(word);
            std::memcpy(bytes.get() + size, &bigEndian, 4);
            size += 4;
        }
    }
};

// The final entropy-coded segment, made of the parts in order and appended to `out`: a 0xFF byte is followed by
// 0x00 so it cannot be read as a marker. `out` is given room for the bits and the usual stuffing at once, grows
// only where a picture stuffs more, and is trimmed to what was written by `finish`. Throws std::bad_alloc.
class StuffedSink {
public:
    // Room for `bits` more bits.
    StuffedSink(std::vector<uint8_t>& out, uint64_t bits) : m_out(out), m_size(out.size())
    {
        // One byte in 256 is 0xFF in entropy-coded data that looks random; four times as many are made room for.
        const std::size_t bytes = bits / 8 + 1;
        out.resize(m_size + bytes + bytes / 64 + roomForAWord);
    }

    void append(const BitSink& part)
    {
        for (std::size_t index = 0; index < part.size; index += 4) {
            uint32_t bigEndian;
            std::memcpy(&bigEndian, part.bytes.get() + index, 4);
            put(__builtin_bswap32(bigEndian), 32);
        }
        if (part.pendingCount)
            put(static_cast<uint32_t>(part.pending), part.pendingCount);
    }

    // Ends the segment on a byte boundary, the last byte padded with one bits.
    void finish()
    {
        if (m_pendingCount % 8)
            put(0xFF, 8 - m_pendingCount % 8);
        makeRoom();
        while (m_pendingCount) {
            m_pendingCount -= 8;
            storeByte(static_cast<uint8_t>(m_pending >> m_pendingCount));
        }
        m_out.resize(m_size);
    }

private:
    void put(uint32_t value, int count)
    {
        m_pending = m_pending << count | (value & ((uint64_t(1) << count) - 1));
        m_pendingCount += count;
        if (m_pendingCount < 32)
            return;
        m_pendingCount -= 32;
        const uint32_t word = static_cast<uint32_t>(m_pending >> m_pendingCount);
        makeRoom();
        // Most words hold no 0xFF byte (no zero byte in the inverted word) and are stored whole.
        const uint32_t inverted = ~word;
        if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
            const uint32_t bigEndian = __builtin_bswap32(word);
            std::memcpy(m_out.data() + m_size, &bigEndian, 4);
            m_size += 4;
            return;
        }
        for (int shift = 24; shift >= 0; shift -= 8)
            storeByte(static_cast<uint8_t>(word >> shift));
    }

    // Room for at least a word's bytes, each stuffed.
    void makeRoom()
    {
        if (m_out.size() - m_size < roomForAWord)
            m_out.resize(m_out.size() + m_out.size() / 8 + roomForAWord);
    }

    void storeByte(uint8_t byte)
    {
        m_out[m_size++] = byte;
        if (byte == 0xFF)
            m_out[m_size++] = 0;
    }

    static constexpr std::size_t roomForAWord = 8;

    std::vector<uint8_t>& m_out;
    std::size_t m_size;
    uint64_t m_pending = 0;
    int m_pendingCount = 0; // below 32 between puts
};

} // namespace jpegencoder
