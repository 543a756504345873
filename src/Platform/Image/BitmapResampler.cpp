#include "Platform/Image/BitmapResampler.h"

#include "Platform/Image/ParallelWork.h"
#include "Platform/Image/ResampleFilter.h"
#include "Platform/Image/WellFormedBitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

// Two separable passes of a Lanczos-3 filter. Rather than resampling the whole image horizontally into a large
// intermediate buffer, each worker takes a band of output rows and keeps only the horizontally resampled source
// rows its current output row needs, in a small ring. Memory stays a few megabytes per worker whatever the size.
// RGBA is filtered with premultiplied alpha, so transparent pixels lend no colour to their neighbours' edges.

namespace {

// Refuses requests no real picture needs (about 537 megapixels, 2 GB as RGBA) before trying to allocate them.
constexpr double largestPixelCount = double(uint64_t{1} << 29);
constexpr std::size_t ringBudgetBytes = std::size_t{8} << 20;
constexpr std::size_t smallestThreadedOutput = std::size_t{1} << 16;
// Every pixel is four floats inside the passes, RGB with an unused fourth lane: the taps then add whole pixels
// as one vector operation, which more than pays for the idle lane.
constexpr std::size_t lanes = 4;

struct Plan {
    const Bitmap& source;
    Bitmap& output;
    ResampleFilter horizontal;
    ResampleFilter vertical;
    int32_t bandRows;
    int32_t tileColumns;
    int32_t bandCount;
    int32_t tileCount;
};

struct Scratch {
    std::vector<float> sourceRow;  // one source row segment as floats, premultiplied when there is alpha
    std::vector<float> ring;       // horizontally resampled source rows, `vertical.widest` of them
    std::vector<int32_t> ringRows; // which source row each ring slot holds, -1 for none
    std::vector<float> sum;        // one output row segment before it is rounded to bytes

    explicit Scratch(const Plan& plan)
        : sourceRow(static_cast<std::size_t>(plan.source.width) * lanes),
          ring(static_cast<std::size_t>(plan.vertical.widest) * static_cast<std::size_t>(plan.tileColumns) * lanes),
          ringRows(static_cast<std::size_t>(plan.vertical.widest)),
          sum(static_cast<std::size_t>(plan.tileColumns) * lanes)
    {
    }
};

template <std::size_t Channels>
void loadSourceRow(const Bitmap& source, int32_t y, int32_t begin, int32_t end, float* out)
{
    const uint8_t* in = source.pixels.data() + static_cast<std::size_t>(y) * source.rowBytes() + begin * Channels;
    const std::size_t count = static_cast<std::size_t>(end - begin);
    if constexpr (Channels == 4) {
        constexpr float toUnit = 1.0f / 255.0f;
        for (std::size_t x = 0; x < count; ++x, in += 4, out += 4) {
            const float alpha = in[3];
            const float factor = alpha * toUnit;
            out[0] = in[0] * factor;
            out[1] = in[1] * factor;
            out[2] = in[2] * factor;
            out[3] = alpha;
        }
    } else {
        for (std::size_t x = 0; x < count; ++x, in += 3, out += 4) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 0.0f;
        }
    }
}

void resampleRow(const ResampleFilter& filter, const float* source, int32_t sourceBegin, int32_t columnBegin,
                 int32_t columnEnd, float* out)
{
    using Pixel = float __attribute__((vector_size(16)));
    for (int32_t column = columnBegin; column < columnEnd; ++column, out += lanes) {
        const float* weights = filter.weights.data() + filter.offset[column];
        const float* pixel = source + static_cast<std::size_t>(filter.first[column] - sourceBegin) * lanes;
        Pixel total = {};
        for (int32_t tap = 0; tap < filter.count[column]; ++tap, pixel += lanes) {
            Pixel value;
            std::memcpy(&value, pixel, sizeof value);
            total += weights[tap] * value;
        }
        std::memcpy(out, &total, sizeof total);
    }
}

uint8_t toByte(float value)
{
    return static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f) + 0.5f);
}

template <std::size_t Channels>
void storeRow(const float* sum, std::size_t pixelCount, uint8_t* out)
{
    if constexpr (Channels == 4) {
        for (std::size_t x = 0; x < pixelCount; ++x, sum += 4, out += 4) {
            const float alpha = std::clamp(sum[3], 0.0f, 255.0f);
            if (alpha < 0.5f) {
                out[0] = out[1] = out[2] = out[3] = 0;
                continue;
            }
            // The filter's negative lobes can push a premultiplied colour above its alpha; clamping to the alpha
            // keeps the straight colour in range.
            const float unpremultiply = 255.0f / alpha;
            for (std::size_t channel = 0; channel < 3; ++channel) {
                out[channel] = toByte(std::min(sum[channel], alpha) * unpremultiply);
            }
            out[3] = toByte(alpha);
        }
    } else {
        for (std::size_t x = 0; x < pixelCount; ++x, sum += 4, out += 3) {
            out[0] = toByte(sum[0]);
            out[1] = toByte(sum[1]);
            out[2] = toByte(sum[2]);
        }
    }
}

template <std::size_t Channels>
void resampleTile(const Plan& plan, int32_t band, int32_t tile, Scratch& scratch)
{
    const ResampleFilter& horizontal = plan.horizontal;
    const ResampleFilter& vertical = plan.vertical;
    const int32_t rowBegin = band * plan.bandRows;
    const int32_t rowEnd = std::min(plan.output.height, rowBegin + plan.bandRows);
    const int32_t columnBegin = tile * plan.tileColumns;
    const int32_t columnEnd = std::min(plan.output.width, columnBegin + plan.tileColumns);
    int32_t sourceBegin = plan.source.width;
    int32_t sourceEnd = 0;
    for (int32_t column = columnBegin; column < columnEnd; ++column) {
        sourceBegin = std::min(sourceBegin, horizontal.first[column]);
        sourceEnd = std::max(sourceEnd, horizontal.first[column] + horizontal.count[column]);
    }
    const std::size_t rowFloats = static_cast<std::size_t>(columnEnd - columnBegin) * lanes;
    const std::size_t ringSize = scratch.ringRows.size();
    std::fill(scratch.ringRows.begin(), scratch.ringRows.end(), -1);

    for (int32_t row = rowBegin; row < rowEnd; ++row) {
        const float* weights = vertical.weights.data() + vertical.offset[row];
        std::fill_n(scratch.sum.begin(), rowFloats, 0.0f);
        for (int32_t tap = 0; tap < vertical.count[row]; ++tap) {
            // A window never holds more rows than the ring, so the rows of one window occupy distinct slots.
            const int32_t sourceY = vertical.first[row] + tap;
            const std::size_t slot = static_cast<std::size_t>(sourceY) % ringSize;
            float* resampled = scratch.ring.data() + slot * rowFloats;
            if (scratch.ringRows[slot] != sourceY) {
                loadSourceRow<Channels>(plan.source, sourceY, sourceBegin, sourceEnd, scratch.sourceRow.data());
                resampleRow(horizontal, scratch.sourceRow.data(), sourceBegin, columnBegin, columnEnd,
                                      resampled);
                scratch.ringRows[slot] = sourceY;
            }
            const float weight = weights[tap];
            float* sum = scratch.sum.data();
            for (std::size_t i = 0; i < rowFloats; ++i) {
                sum[i] += weight * resampled[i];
            }
        }
        uint8_t* out = plan.output.pixels.data() + static_cast<std::size_t>(row) * plan.output.rowBytes()
                       + static_cast<std::size_t>(columnBegin) * Channels;
        storeRow<Channels>(scratch.sum.data(), static_cast<std::size_t>(columnEnd - columnBegin), out);
    }
}

// Scratch memory is allocated up front, on this thread, so a worker never meets an allocation failure.
void runPlan(const Plan& plan, unsigned workerCount)
{
    const std::size_t channels = plan.source.channels();
    std::vector<Scratch> scratches;
    scratches.reserve(workerCount);
    for (unsigned i = 0; i < workerCount; ++i) {
        scratches.emplace_back(plan);
    }
    runInParallel(plan.bandCount * plan.tileCount, workerCount, [&](int item, unsigned worker) {
        const int32_t band = item / plan.tileCount;
        const int32_t tile = item % plan.tileCount;
        if (channels == 4) {
            resampleTile<4>(plan, band, tile, scratches[worker]);
        } else {
            resampleTile<3>(plan, band, tile, scratches[worker]);
        }
    });
}

} // namespace

std::optional<Bitmap> resampleBitmap(const Bitmap& image, double width, double height)
{
    // Written so that NaN fails the test too.
    if (!isWellFormedBitmap(image) || !(width >= 1.0 && height >= 1.0) || !(width * height <= largestPixelCount)) {
        return std::nullopt;
    }
    try {
        Bitmap output;
        output.width = static_cast<int32_t>(width);
        output.height = static_cast<int32_t>(height);
        output.layout = image.layout;
        output.iccProfile = image.iccProfile;
        // Equal channels stay equal under the same filter, so a grey picture stays grey; the 16-bit samples
        // describe the old pixels and stay behind.
        output.form.grey = image.form.grey;
        output.form.palette = image.form.palette;
        output.pixels.resize(output.rowBytes() * static_cast<std::size_t>(output.height));

        const std::size_t outputPixels = static_cast<std::size_t>(output.width) * output.height;
        const unsigned workerCount = outputPixels < smallestThreadedOutput ? 1u : imageWorkerCount();
        Plan plan{image, output, ResampleFilter::lanczos3(image.width, output.width, width / image.width),
                  ResampleFilter::lanczos3(image.height, output.height, height / image.height), 0, 0, 0, 0};
        // Several bands per worker even out their speeds; a single worker takes the image in one band, so no
        // source row is resampled twice where bands meet.
        plan.bandRows = workerCount == 1 ? output.height
                                         : std::max<int32_t>(8, output.height / static_cast<int32_t>(workerCount * 4));
        const std::size_t ringRowBytes = static_cast<std::size_t>(plan.vertical.widest) * lanes * sizeof(float);
        plan.tileColumns = static_cast<int32_t>(std::min<std::size_t>(
            static_cast<std::size_t>(output.width), std::max<std::size_t>(64, ringBudgetBytes / ringRowBytes)));
        plan.bandCount = (output.height + plan.bandRows - 1) / plan.bandRows;
        plan.tileCount = (output.width + plan.tileColumns - 1) / plan.tileColumns;
        runPlan(plan, workerCount);
        return output;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
