#include "Platform/Image/PngImageData.h"

#include "Platform/Image/ParallelWork.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <zlib.h>

namespace {

constexpr std::size_t deflateWindow = 32768;
// Raw bytes per strip: small enough to share a photo among eight threads and to keep each thread's buffers near
// 2 MB (a size search holds them beside the image and a scaled copy), large enough that priming each strip costs
// little.
constexpr std::size_t stripBytes = std::size_t{1} << 20;
constexpr int filterTypes = 5; // none, sub, up, average, Paeth

uint8_t paethPredictor(int left, int up, int upLeft)
{
    const int estimate = left + up - upLeft;
    const int toLeft = std::abs(estimate - left);
    const int toUp = std::abs(estimate - up);
    const int toUpLeft = std::abs(estimate - upLeft);
    if (toLeft <= toUp && toLeft <= toUpLeft) {
        return static_cast<uint8_t>(left);
    }
    return static_cast<uint8_t>(toUp <= toUpLeft ? up : upLeft);
}

// Writes the filter type byte and the filtered row to `out`. Like libpng, it tries every filter and keeps the one
// whose bytes, read as signed numbers, have the smallest sum of magnitudes. `previous` is null for the first row.
void filterRow(const uint8_t* row, const uint8_t* previous, std::size_t rowBytes, std::size_t pixelBytes,
               uint8_t* candidates, uint8_t* out)
{
    uint64_t cost[filterTypes] = {};
    for (std::size_t i = 0; i < rowBytes; ++i) {
        const int left = i >= pixelBytes ? row[i - pixelBytes] : 0;
        const int up = previous ? previous[i] : 0;
        const int upLeft = previous && i >= pixelBytes ? previous[i - pixelBytes] : 0;
        const uint8_t filtered[filterTypes] = {
            row[i],
            static_cast<uint8_t>(row[i] - left),
            static_cast<uint8_t>(row[i] - up),
            static_cast<uint8_t>(row[i] - (left + up) / 2),
            static_cast<uint8_t>(row[i] - paethPredictor(left, up, upLeft)),
        };
        for (int type = 0; type < filterTypes; ++type) {
            candidates[type * rowBytes + i] = filtered[type];
            cost[type] += filtered[type] < 128 ? filtered[type] : 256 - filtered[type];
        }
    }
    const int best = static_cast<int>(std::min_element(cost, cost + filterTypes) - cost);
    out[0] = static_cast<uint8_t>(best);
    std::memcpy(out + 1, candidates + best * rowBytes, rowBytes);
}

struct Strip {
    int32_t firstRow = 0;
    int32_t endRow = 0;
    std::vector<uint8_t> deflated;
    uLong adler = 0;
    std::size_t filteredSize = 0;
    bool succeeded = false;
};

// Raw deflate of the filtered rows, so the strips can be joined into one zlib stream. Every strip but the last
// ends on a byte boundary with a sync flush; the last one closes the stream.
bool deflateInto(const uint8_t* input, std::size_t size, const uint8_t* dictionary, std::size_t dictionarySize,
                 bool last, int level, std::vector<uint8_t>& output)
{
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
        return false;
    }
    bool succeeded = dictionarySize == 0
                     || deflateSetDictionary(&stream, dictionary, static_cast<uInt>(dictionarySize)) == Z_OK;
    const int finalFlush = last ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    output.resize(deflateBound(&stream, static_cast<uLong>(size)) + 64);
    while (succeeded) {
        if (stream.avail_in == 0 && consumed < size) {
            const std::size_t chunk = std::min<std::size_t>(size - consumed, UINT_MAX / 2);
            stream.next_in = const_cast<Bytef*>(input + consumed); // zlib does not write through next_in
            stream.avail_in = static_cast<uInt>(chunk);
            consumed += chunk;
        }
        if (produced == output.size()) {
            output.resize(output.size() * 2);
        }
        const std::size_t room = std::min<std::size_t>(output.size() - produced, UINT_MAX / 2);
        stream.next_out = output.data() + produced;
        stream.avail_out = static_cast<uInt>(room);
        const bool allGiven = consumed == size;
        const int result = deflate(&stream, allGiven ? finalFlush : Z_NO_FLUSH);
        produced += room - stream.avail_out;
        if (result == Z_STREAM_ERROR) {
            succeeded = false;
        } else if (allGiven && stream.avail_in == 0 && (last ? result == Z_STREAM_END : stream.avail_out != 0)) {
            break;
        }
    }
    deflateEnd(&stream);
    output.resize(produced);
    return succeeded;
}

void compressStrip(const PngRows& rows, Strip& strip, bool last, int level)
{
    const std::size_t rowBytes = rows.rowBytes;
    const std::size_t filteredRowBytes = rowBytes + 1;
    // The rows just above the strip are filtered again here rather than shared, so strips need not wait for
    // each other: they become the dictionary.
    const auto primingRows = static_cast<int32_t>(
        std::min<std::size_t>(strip.firstRow, (deflateWindow + filteredRowBytes - 1) / filteredRowBytes));
    const int32_t firstFiltered = strip.firstRow - primingRows;
    std::vector<uint8_t> filtered(static_cast<std::size_t>(strip.endRow - firstFiltered) * filteredRowBytes);
    std::vector<uint8_t> candidates(filterTypes * rowBytes);
    for (int32_t y = firstFiltered; y < strip.endRow; ++y) {
        const uint8_t* row = rows.data + static_cast<std::size_t>(y) * rowBytes;
        uint8_t* out = filtered.data() + static_cast<std::size_t>(y - firstFiltered) * filteredRowBytes;
        if (rows.adaptiveFilters) {
            filterRow(row, y > 0 ? row - rowBytes : nullptr, rowBytes, rows.bytesPerPixel, candidates.data(), out);
        } else {
            out[0] = 0;
            std::memcpy(out + 1, row, rowBytes);
        }
    }
    const std::size_t primingBytes = static_cast<std::size_t>(primingRows) * filteredRowBytes;
    const std::size_t dictionarySize = std::min(primingBytes, deflateWindow);
    const uint8_t* input = filtered.data() + primingBytes;
    strip.filteredSize = filtered.size() - primingBytes;
    strip.adler = adler32_z(adler32_z(0, nullptr, 0), input, strip.filteredSize);
    strip.succeeded = deflateInto(input, strip.filteredSize, input - dictionarySize, dictionarySize, last, level,
                                  strip.deflated);
    // The buffer was sized for incompressible data; the pieces of a whole picture wait together, so each keeps
    // only what it holds.
    strip.deflated.shrink_to_fit();
}

} // namespace

std::optional<PngImageData> compressPngImageData(const PngRows& rows, int level, std::size_t sizeLimit)
{
    try {
        const std::size_t rowBytes = rows.rowBytes;
        const auto rowsPerStrip = static_cast<int32_t>(std::max<std::size_t>(1, stripBytes / (rowBytes + 1)));
        const int32_t stripCount = (rows.height + rowsPerStrip - 1) / rowsPerStrip;
        std::vector<Strip> strips(static_cast<std::size_t>(stripCount));
        for (int32_t i = 0; i < stripCount; ++i) {
            strips[i].firstRow = i * rowsPerStrip;
            strips[i].endRow = std::min(rows.height, (i + 1) * rowsPerStrip);
        }
        std::atomic<std::size_t> finishedBytes{0};
        std::atomic<bool> overLimit{false};
        runInParallel(stripCount, stripCount > 1 ? imageWorkerCount() : 1, [&](int item, unsigned) {
            if (overLimit) {
                return;
            }
            try {
                compressStrip(rows, strips[item], item == stripCount - 1, level);
            } catch (const std::bad_alloc&) {
                strips[item].succeeded = false;
            }
            if (finishedBytes += strips[item].deflated.size(); finishedBytes > sizeLimit) {
                overLimit = true;
            }
        });
        if (overLimit) {
            return PngImageData{true, {}};
        }

        // One zlib stream across the pieces: a header (32 KB window, no dictionary, the "fast" level flag) before
        // the first strip, and the Adler-32 checksum of all the filtered data after the last.
        uLong adler = adler32_z(0, nullptr, 0);
        for (const Strip& strip : strips) {
            if (!strip.succeeded) {
                return std::nullopt;
            }
            adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.filteredSize));
        }
        strips.front().deflated.insert(strips.front().deflated.begin(), {0x78, 0x5E});
        for (int shift = 24; shift >= 0; shift -= 8) {
            strips.back().deflated.push_back(static_cast<uint8_t>(adler >> shift));
        }
        PngImageData data;
        data.pieces.reserve(strips.size());
        for (Strip& strip : strips) {
            data.pieces.push_back(std::move(strip.deflated));
        }
        return data;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
