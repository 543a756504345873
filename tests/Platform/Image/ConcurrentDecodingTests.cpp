#include "ImageTestSupport.h"

#include "Platform/Image/ImageSource.h"

#include <gtest/gtest.h>

#include <thread>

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
