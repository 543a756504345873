#pragma once

#include <array>
#include <cstdint>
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

// Packs bits, most significant first, into whole bytes appended to a buffer. With `stuffed`, a 0xFF byte is
// followed by 0x00 so it cannot be read as a marker, as the final entropy-coded segment needs.
template <bool stuffed>
struct BitPacker {
    uint64_t pending = 0;
    int pendingCount = 0;

    void put(uint32_t value, int count, std::vector<uint8_t>& out)
    {
        pending = (pending << count) | (value & ((uint64_t(1) << count) - 1));
        pendingCount += count;
        while (pendingCount >= 8) {
            pendingCount -= 8;
            const uint8_t byte = static_cast<uint8_t>(pending >> pendingCount);
            out.push_back(byte);
            if constexpr (stuffed) {
                if (byte == 0xFF)
                    out.push_back(0);
            }
        }
    }
};

// One part of the entropy-coded data, without stuffing, to be joined to the others afterwards.
struct BitSink {
    std::vector<uint8_t> bytes;
    BitPacker<false> packer;

    void put(uint32_t value, int count) { packer.put(value, count, bytes); }
};

// The final entropy-coded segment, made of the parts in order.
struct StuffedSink {
    std::vector<uint8_t>& out;
    BitPacker<true> packer;

    void put(uint32_t value, int count) { packer.put(value, count, out); }
    void append(const BitSink& part)
    {
        for (uint8_t byte : part.bytes)
            put(byte, 8);
        if (part.packer.pendingCount)
            put(static_cast<uint32_t>(part.packer.pending), part.packer.pendingCount);
    }
    void padWithOnes()
    {
        if (packer.pendingCount)
            put(0x7F, 8 - packer.pendingCount);
    }
};

} // namespace jpegencoder
