// How long a dropped 20-megapixel photo waits for its drop-zone thumbnail (128 points at scale 2): the time of one
// background render, from the file to the image the view draws. The photo comes with scripts/install-deps.sh --bench.
#include "Platform/Desktop/Thumbnailer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

// VEMBLARK_BENCH_PHOTO chooses another photo.
std::filesystem::path photoPath()
{
    if (const char* chosen = std::getenv("VEMBLARK_BENCH_PHOTO"))
        return chosen;
    return "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg"; // 6028 x 3391
}

void renderDropZoneThumbnail(benchmark::State& state)
{
    const int pixels = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const QImage image = Thumbnailer::render(photoPath(), pixels);
        if (image.isNull()) {
            state.SkipWithError("no photo: install the bench packages or set VEMBLARK_BENCH_PHOTO");
            return;
        }
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(renderDropZoneThumbnail)->Arg(256)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
