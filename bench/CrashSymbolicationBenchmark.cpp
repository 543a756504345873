// What naming one crash frame costs: finding the image that holds the address in the loaded-image list, and the
// symbol lookup in that image (the report writer does both twice per frame). Run on this process's own images.
#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbols.h"

#include <benchmark/benchmark.h>

#include <cstdint>

#include <gnu/libc-version.h>

namespace {

// Lookup callback: stores the found symbol's start address and ignores its name. The context must
// point to a std::uint64_t.
void noteSymbol(std::uint64_t address, const char*, void* context) {
    *static_cast<std::uint64_t*>(context) = address;
}

// Owns an image list of this process, filled once on construction and freed with the object, so
// pointers from list() must not outlive it.
class LoadedImages {
public:
    LoadedImages() {
        rdcrash_nasync_image_list_init(&m_list, rdcrash_async_task_self());
        rdcrash_nasync_image_list_sync_loaded(&m_list);
    }
    ~LoadedImages() { rdcrash_nasync_image_list_free(&m_list); }
    rdcrash_async_image_list* list() { return &m_list; }

private:
    rdcrash_async_image_list m_list;
};

void findImageHoldingAddress(benchmark::State& state) {
    LoadedImages images;
    // One byte past the entry, so the address lies inside the function as a frame's does: for a
    // function at 0x1000, 0x1001 is looked up.
    const auto address = reinterpret_cast<std::uintptr_t>(&gnu_get_libc_version) + 1;
    for (auto _ : state) {
        rdcrash_async_image_list_set_reading(images.list(), true);
        benchmark::DoNotOptimize(rdcrash_async_image_containing_address(images.list(), address));
        rdcrash_async_image_list_set_reading(images.list(), false);
    }
}
BENCHMARK(findImageHoldingAddress);

void nameLibcFrame(benchmark::State& state) {
    LoadedImages images;
    const auto address = reinterpret_cast<std::uintptr_t>(&gnu_get_libc_version) + 1;
    // Made once outside the loop, so later iterations run with whatever earlier ones left in the
    // cache.
    rdcrash_async_objc_cache cache;
    rdcrash_async_symbol_cache_init(&cache);
    for (auto _ : state) {
        rdcrash_async_image_list_set_reading(images.list(), true);
        // The image is used only while the list is marked as being read, so the mark is cleared
        // after the symbol lookup.
        const rdcrash_async_image* image = rdcrash_async_image_containing_address(images.list(), address);
        std::uint64_t start = 0;
        // The null test comes first, so the symbol lookup never receives a missing image.
        if (image == nullptr
            || rdcrash_async_find_symbol(image, RDCRASH_ASYNC_SYMBOL_STRATEGY_ALL, &cache, address, noteSymbol, &start)
                   != RDCRASH_ERR_NONE) {
            // This marks the run as failed but does not leave the loop body, so the reading mark
            // is still cleared below.
            state.SkipWithError("the C library's function was not named");
        }
        rdcrash_async_image_list_set_reading(images.list(), false);
        benchmark::DoNotOptimize(start);
    }
    rdcrash_async_symbol_cache_free(&cache);
}
BENCHMARK(nameLibcFrame)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
