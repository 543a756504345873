/*
 * Turns symbol counts into a prefix code in three steps: merging the rarest trees gives code
 * lengths, lengths above 16 are shortened, and codes are then numbered in order of length. Only
 * the number of codes per length is adjusted in the second step; symbols keep their order from the
 * first.
 */
#include "Platform/Image/JpegEncoderHuffman.h"

#include <algorithm>

namespace jpegencoder {

HuffmanCode optimalCode(const std::array<int64_t, 256>& frequencies)
{
    std::array<int64_t, 257> freq{};
    std::copy(frequencies.begin(), frequencies.end(), freq.begin());
    freq[256] = 1;
    std::array<int, 257> codeSize{};
    std::array<int, 257> others;
    others.fill(-1);
    for (;;) {
        int c1 = -1, c2 = -1;
        int64_t v = INT64_MAX;
        for (int i = 0; i <= 256; ++i)
            if (freq[i] && freq[i] <= v)
                v = freq[i], c1 = i;
        v = INT64_MAX;
        for (int i = 0; i <= 256; ++i)
            if (freq[i] && freq[i] <= v && i != c1)
                v = freq[i], c2 = i;
        if (c2 < 0)
            break;
        freq[c1] += freq[c2];
        freq[c2] = 0;
        // Merging puts both trees' symbols one bit deeper. `others` chains a tree's symbols, and
        // c1 ends on its last one, where the second chain is attached.
        for (++codeSize[c1]; others[c1] >= 0; ++codeSize[c1])
            c1 = others[c1];
        others[c1] = c2;
        for (++codeSize[c2]; others[c2] >= 0; ++codeSize[c2])
            c2 = others[c2];
    }
    std::array<int, 258> bits{};
    for (int i = 0; i <= 256; ++i)
        if (codeSize[i])
            ++bits[codeSize[i]];
    // A pair at length i gives its shared prefix to one symbol; the other joins a shorter code,
    // which splits in two. With i = 17 and j = 15, two 17s and one 15 become three 16s.
    for (int i = 257; i > 16; --i) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0)
                --j;
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    int longest = 16;
    while (bits[longest] == 0)
        --longest;
    bits[longest] -= 1; // the reserved symbol's code

    HuffmanCode result;
    for (int length = 1; length <= 256; ++length)
        for (int symbol = 0; symbol < 256; ++symbol)
            if (codeSize[symbol] == length)
                result.symbols.push_back(static_cast<uint8_t>(symbol));
    // Codes count upwards and gain a zero bit per length. Counts 5 and 2 give lengths 1 and 2,
    // thus codes 0 and 10; 11 stays unused.
    uint32_t code = 0;
    std::size_t next = 0;
    for (int length = 1; length <= 16; ++length) {
        result.counts[length] = static_cast<uint8_t>(bits[length]);
        for (int i = 0; i < bits[length]; ++i) {
            const uint8_t symbol = result.symbols[next++];
            result.code[symbol] = code++;
            result.length[symbol] = static_cast<uint8_t>(length);
        }
        code <<= 1;
    }
    return result;
}

} // namespace jpegencoder
