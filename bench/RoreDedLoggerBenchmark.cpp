// The structured logger's speed goal: `logger.info` with a message and five attributes, on the caller's thread,
// until the record's queue file is written (the client's state, identity, session, screen and flags read,
// before-send run, no upload running). Goal: median at most 30 µs.
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Support/QuietConfig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

// Times each `info` call by itself, then counts the files on disk to prove that every call stored
// its record.
void BM_LoggerInfoWithFiveAttributes(benchmark::State& state)
{
    // mkdtemp replaces the six X's in the string itself, hence a modifiable string. XDG_DATA_HOME
    // must point there before the client is made.
    std::string pattern = (std::filesystem::temp_directory_path() / "roreded-logs-bench-XXXXXX").string();
    std::filesystem::path dataHome = mkdtemp(pattern.data());
    setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    {
        auto config = quietened(std::make_shared<RoreDedConfig>("phc_bench", "https://127.0.0.1:9"));
        // The 20,000 records stay far below both values, as the count after the loop needs each
        // record's file still in the folder.
        config->logs.flushAt = 1'000'000;
        config->logs.maxBufferSize = 1'000'000;
        config->logs.rateCapMaxLogs = 0;
        config->logs.setBeforeSend([](std::shared_ptr<RoreDedLogRecord> record) { return record; });
        config->bootstrap = RoreDedBootstrapConfig{};
        config->bootstrap->featureFlags = RoreDedProperties{{"new-export", true}, {"beta", false}, {"layout", "compact"}};
        std::shared_ptr<RoreDedSDK> client = RoreDedSDK::with(config);
        client->screen("Queue");
        std::shared_ptr<RoreDedLogger> logger = client->logger();

        std::vector<double> microseconds;
        int index = 0;
        for (auto _ : state) {
            // Built before the clock starts, so its cost is left out of the counters, though the
            // library's own time per iteration includes it.
            RoreDedProperties attributes{{"file", "IMG_2041.HEIC"}, {"format", "JPG"}, {"bytes", 2'481'152},
                                         {"ratio", 0.42}, {"index", index++}};
            auto start = std::chrono::steady_clock::now();
            logger->info("Converted image", std::move(attributes));
            auto elapsed = std::chrono::steady_clock::now() - start;
            microseconds.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
        }
        // Counts regular files directly inside a roreded.logsFolder, one per record, before the
        // client is closed.
        size_t stored = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dataHome))
            stored += entry.is_regular_file() && entry.path().parent_path().filename() == "roreded.logsFolder";
        if (stored != microseconds.size())
            state.SkipWithError("not every record was stored");
        std::sort(microseconds.begin(), microseconds.end());
        // With 20,000 sorted samples these are the elements at 10,000 and 19,800.
        state.counters["median_us"] = microseconds[microseconds.size() / 2];
        state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
        client->close();
    }
    // Runs after the inner block, when this function's references to client and logger are gone.
    std::filesystem::remove_all(dataHome);
}
BENCHMARK(BM_LoggerInfoWithFiveAttributes)->Iterations(20000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
