/*
 * Builds the bytes that precede the coded data by appending fixed and computed fields to the
 * caller's vector in file order. Two helpers write big-endian numbers, and each segment's payload
 * length is worked out before its bytes, so a changed field needs its length changed too.
 */
#include "Platform/Image/JpegEncoderHeaders.h"

#include <algorithm>

namespace jpegencoder {

namespace {

void putMarker(std::vector<uint8_t>& out, uint8_t marker, std::size_t payloadLength)
{
    // The stored length counts its own two bytes but not the marker's. The fullest ICC segment
    // gives 14 + 65519 + 2 = 65535, just what 16 bits hold.
    const std::size_t length = payloadLength + 2;
    out.insert(out.end(), {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)});
}

void putU16(std::vector<uint8_t>& out, int value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

} // namespace

void writeJpegHeaders(std::vector<uint8_t>& out, int width, int height, ChromaSampling sampling,
                      std::span<const uint8_t> iccProfile,
                      const QuantisationTables& tables, const std::array<HuffmanCode, slotCount>& codes)
{
    out.insert(out.end(), {0xFF, 0xD8});
    putMarker(out, 0xE0, 14);
    out.insert(out.end(), {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});

    const std::span<const uint8_t> icc = iccProfile;
    // Rounded up: 65520 bytes need two markers, and an empty profile gives none.
    const std::size_t chunkCount = (icc.size() + iccBytesPerMarker - 1) / iccBytesPerMarker;
    for (std::size_t chunk = 0; chunk < chunkCount; ++chunk) {
        const std::size_t begin = chunk * iccBytesPerMarker;
        const std::size_t length = std::min(iccBytesPerMarker, icc.size() - begin);
        putMarker(out, 0xE2, 14 + length);
        const char tag[] = "ICC_PROFILE";
        // sizeof takes in the terminating zero, so the tag is 12 bytes; the two numbers after it
        // make the 14 counted above.
        out.insert(out.end(), tag, tag + sizeof tag);
        // Chunks are numbered from 1, and number and total are single bytes, so the profile must
        // not exceed largestIccProfile.
        out.push_back(static_cast<uint8_t>(chunk + 1));
        out.push_back(static_cast<uint8_t>(chunkCount));
        out.insert(out.end(), icc.begin() + begin, icc.begin() + begin + length);
    }

    putMarker(out, 0xDB, 2 * 65);
    for (int table = 0; table < 2; ++table) {
        out.push_back(static_cast<uint8_t>(table));
        for (int k = 0; k < 64; ++k)
            out.push_back(tables.natural[table][zigzagToNatural[k]]);
    }

    putMarker(out, 0xC0, 15);
    out.push_back(8);
    putU16(out, height);
    putU16(out, width);
    const uint8_t lumaSampling = sampling == ChromaSampling::quarter ? 0x22 : 0x11;
    out.insert(out.end(), {3, 1, lumaSampling, 0, 2, 0x11, 1, 3, 0x11, 1});

    std::size_t huffmanLength = 0;
    // One byte of class and id, then 16 counts, then the symbols.
    for (const HuffmanCode& code : codes)
        huffmanLength += 17 + code.symbols.size();
    putMarker(out, 0xC4, huffmanLength);
    // In HuffmanSlot order: the high digit is 1 for AC, the low digit is the table id that the
    // scan header refers to.
    const uint8_t classAndId[slotCount] = {0x00, 0x10, 0x01, 0x11};
    for (int slot = 0; slot < slotCount; ++slot) {
        out.push_back(classAndId[slot]);
        // counts[0] is skipped, as no code has length 0.
        out.insert(out.end(), codes[slot].counts.begin() + 1, codes[slot].counts.end());
        out.insert(out.end(), codes[slot].symbols.begin(), codes[slot].symbols.end());
    }

    putMarker(out, 0xDA, 10);
    out.insert(out.end(), {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
}

} // namespace jpegencoder
