// Decoding speed and memory on a real 20-megapixel photo (installed by scripts/install-deps.sh --bench): the
// engine decodes each source once, in full, the views ask for thumbnails, and a batch reads the dimensions of
// source and output from their headers.
#include "Platform/Image/ImageSource.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>

namespace {
// VEMBLARK_BENCH_PHOTO chooses another photo.
std::filesystem::path photoPath()
{
    if (const char* chosen = std::getenv("VEMBLARK_BENCH_PHOTO"))
        return chosen;
    return "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg"; // 6028 x 3391
}

double peakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// Runs first, in a fresh process, so the peak it reports is this decoding's: the whole file read into memory,
// libjpeg's buffers and the bitmap. "peakOverBitmap" is that peak over the decoded bitmap's size.
void decodeFullPhoto(benchmark::State& state)
{
    const double baseline = peakResidentBytes();
    const auto source = ImageSource::open(photoPath());
    if (!source) {
        state.SkipWithError("no photo: install the bench packages or set VEMBLARK_BENCH_PHOTO");
        return;
    }
    std::size_t bitmapBytes = 0;
    for (auto _ : state) {
        const auto image = source->decodeFirstImage();
        bitmapBytes = image ? image->pixels.size() : 0;
        benchmark::DoNotOptimize(bitmapBytes);
    }
    state.counters["megapixels"] = static_cast<double>(bitmapBytes) / 3e6;
    if (bitmapBytes > 0)
        state.counters["peakOverBitmap"] = (peakResidentBytes() - baseline) / static_cast<double>(bitmapBytes);
}
BENCHMARK(decodeFullPhoto)->Unit(benchmark::kMillisecond)->Iterations(5);

void decodeThumbnailOfPhoto(benchmark::State& state)
{
    const auto source = ImageSource::open(photoPath());
    if (!source) {
        state.SkipWithError("no photo: install the bench packages or set VEMBLARK_BENCH_PHOTO");
        return;
    }
    for (auto _ : state) {
        const auto thumbnail = source->decodeThumbnail(static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(thumbnail);
    }
}
BENCHMARK(decodeThumbnailOfPhoto)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// Opening included: the file is read whole, as a batch does for each file it measures.
void readDimensionsOfPhoto(benchmark::State& state)
{
    for (auto _ : state) {
        const auto source = ImageSource::open(photoPath());
        if (!source) {
            state.SkipWithError("no photo: install the bench packages or set VEMBLARK_BENCH_PHOTO");
            return;
        }
        const auto dimensions = source->uprightDimensions();
        benchmark::DoNotOptimize(dimensions);
    }
}
BENCHMARK(readDimensionsOfPhoto)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
