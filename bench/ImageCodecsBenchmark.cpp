// Encoder and resampler speed on a 20-megapixel picture: the engine's hot path when it searches for a quality
// that meets a target size (seven full-size JPEG encodings) or caps a photo's dimensions.
#include "Platform/Image/BitmapResampler.h"
#include "Platform/Image/ImageEncoder.h"
#include "Platform/Image/ImageSource.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>

namespace {

// 5472 x 3648, the size of a 20-megapixel camera photo, unless VEMBLARK_BENCH_PHOTO names a real one. Smooth gradients, a few hard edges and sensor-like noise,
// so the encoder does the work a photo asks of it rather than compressing a flat field.
const Bitmap& photoLikeBitmap(PixelLayout layout)
{
    static const auto make = [](PixelLayout layout) {
        Bitmap image;
        image.width = 5472;
        image.height = 3648;
        image.layout = layout;
        image.pixels.resize(image.rowBytes() * image.height);
        std::minstd_rand noise(7);
        std::size_t i = 0;
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                const double wave = std::sin(x * 0.004) * std::cos(y * 0.003);
                const bool band = ((x / 300) + (y / 200)) % 5 == 0;
                for (std::size_t channel = 0; channel < 3; ++channel) {
                    const double base = 128 + 90 * wave * (channel + 1) / 3.0 + (band ? 40 : 0);
                    image.pixels[i++] = static_cast<uint8_t>(std::clamp(base + int(noise() % 13) - 6, 0.0, 255.0));
                }
                if (layout == PixelLayout::rgba8) {
                    image.pixels[i++] = static_cast<uint8_t>(x * 255 / image.width);
                }
            }
        }
        return image;
    };
    // A real photo instead, when VEMBLARK_BENCH_PHOTO names one (the alpha variant stays synthetic).
    static const Bitmap rgb = [&] {
        if (const char* path = std::getenv("VEMBLARK_BENCH_PHOTO")) {
            if (const auto source = ImageSource::open(path)) {
                if (auto photo = source->decodeFirstImage()) {
                    return std::move(*photo);
                }
            }
        }
        return make(PixelLayout::rgb8);
    }();
    static const Bitmap rgba = make(PixelLayout::rgba8);
    return layout == PixelLayout::rgba8 ? rgba : rgb;
}

void encodeJpeg20Megapixels(benchmark::State& state)
{
    const Bitmap& image = photoLikeBitmap(PixelLayout::rgb8);
    const float quality = static_cast<float>(state.range(0)) / 100.0f;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto encoded = encodeImage(image, UniformType::jpeg, quality);
        bytes = encoded ? encoded->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(encodeJpeg20Megapixels)->Arg(10)->Arg(50)->Arg(75)->Arg(95)->Unit(benchmark::kMillisecond);

// The lossless types, which the engine encodes once per conversion or, for a size target, up to eighteen times.
void encodeLossless20Megapixels(benchmark::State& state)
{
    const Bitmap& image = photoLikeBitmap(PixelLayout::rgb8);
    const auto type = static_cast<UniformType>(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto encoded = encodeImage(image, type);
        bytes = encoded ? encoded->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(encodeLossless20Megapixels)
    ->ArgName("type")
    ->Arg(static_cast<int>(UniformType::png))
    ->Arg(static_cast<int>(UniformType::tiff))
    ->Arg(static_cast<int>(UniformType::bmp))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

void resample20MegapixelsToHalf(benchmark::State& state)
{
    const Bitmap& image = photoLikeBitmap(state.range(0) == 4 ? PixelLayout::rgba8 : PixelLayout::rgb8);
    for (auto _ : state) {
        const auto half = resampleBitmap(image, image.width * 0.5, image.height * 0.5);
        benchmark::DoNotOptimize(half);
    }
}
BENCHMARK(resample20MegapixelsToHalf)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
