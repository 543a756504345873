#include "ImageTestSupport.h"

#include "Platform/Image/ImageSource.h"
#include "Platform/Image/PagePrefault.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace imagetest;

// The engine may convert several files at once: every decoder must be safe to run in several threads, on
// separate sources and on one shared source.
TEST(ConcurrentDecoding, GivesEachThreadTheSamePicturesAsDecodingAlone)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(makePatterns(folder));
    ASSERT_TRUE(runPython(dngScript(6), folder)) << readLog(folder);
    ASSERT_TRUE(run("convert pattern.png -quality 90 a.jpg && convert pattern-alpha.png a.png && "
                    "convert pattern.png -compress LZW a.tif && convert pattern.png a.bmp && "
                    "convert pattern.png a.gif && convert pattern.png a.webp && convert pattern.png a.heic",
                    folder))
        << readLog(folder);

    std::vector<std::unique_ptr<ImageSource>> sources;
    std::vector<Bitmap> alone;
    for (const char* name : {"case.dng", "a.jpg", "a.png", "a.tif", "a.bmp", "a.gif", "a.webp", "a.heic"}) {
        sources.push_back(ImageSource::open(folder / name));
        ASSERT_TRUE(sources.back()) << name;
        const auto decoded = sources.back()->decodeFirstImage();
        ASSERT_TRUE(decoded) << name;
        alone.push_back(*decoded);
    }

    constexpr int threadCount = 6;
    std::vector<std::vector<std::optional<Bitmap>>> results(threadCount);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread)
        threads.emplace_back([&, thread] {
            // Each thread starts at a different format, so different decoders overlap in time.
            for (std::size_t step = 0; step < sources.size(); ++step)
                results[thread].push_back(sources[(step + thread) % sources.size()]->decodeFirstImage());
        });
    for (auto& thread : threads)
        thread.join();

    for (int thread = 0; thread < threadCount; ++thread)
        for (std::size_t step = 0; step < sources.size(); ++step) {
            const std::size_t index = (step + thread) % sources.size();
            ASSERT_TRUE(results[thread][step]) << index;
            EXPECT_EQ(results[thread][step]->pixels, alone[index].pixels) << index;
        }
}

// A decoder's picture is faulted in on another thread while libjpeg reads a progressive file's scans: every whole
// page of the buffer comes in, and not one byte beside it is touched.
TEST(PagePrefault, FaultsInTheWholePagesOfTheBufferAndNothingBeside)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    constexpr std::size_t pages = 64;
    void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool prefaults = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    munmap(probe, page);
    if (!prefaults)
        GTEST_SKIP() << "this kernel cannot prefault pages";
    void* mapping = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* base = static_cast<uint8_t*>(mapping);
    {
        // The buffer starts and ends inside the first and last pages.
        PagePrefault prefault;
        prefault.start(base + 100, pages * page - 200);
        prefault.finish();
    }
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(mapping, pages * page, resident.data()), 0);
    EXPECT_FALSE(resident.front() & 1) << "the page the buffer only begins in";
    EXPECT_FALSE(resident.back() & 1) << "the page the buffer only ends in";
    for (std::size_t index = 1; index + 1 < pages; ++index)
        EXPECT_TRUE(resident[index] & 1) << "page " << index;
    munmap(mapping, pages * page);
}
