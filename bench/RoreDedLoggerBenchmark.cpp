// The structured logger's speed goal: `logger.info` with a message and five attributes, on the caller's thread,
// until the record's queue file is written (identity, session and flags read, before-send run, no upload
// running). Goal: median at most 30 µs.
#include "RoreDed/Logs/RoreDedLogCapture.h"
#include "RoreDed/Logs/RoreDedLogger.h"
#include "RoreDed/Runtime/ManualMainLoop.h"
#include "RoreDed/Session/RoreDedSessionManager.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

void BM_LoggerInfoWithFiveAttributes(benchmark::State& state)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "roreded-logs-bench-XXXXXX").string();
    std::filesystem::path dataHome = mkdtemp(pattern.data());
    setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    {
        auto config = std::make_shared<RoreDedConfig>("phc_bench", "https://127.0.0.1:9");
        config->logs.flushAt = 1'000'000;
        config->logs.maxBufferSize = 1'000'000;
        config->logs.rateCapMaxLogs = 0;
        config->logs.setBeforeSend([](std::shared_ptr<RoreDedLogRecord> record) { return record; });
        auto identity = std::make_shared<RoreDedStorageManager>(*config);
        auto sessions = std::make_shared<RoreDedSessionManager>();
        sessions->setup(*config);
        sessions->startSession();
        auto api = std::make_shared<RoreDedApi>(config);
        auto queue = RoreDedLogsQueue::make(config, identity->storage().appFolderUrl(), QueueEndpoints::logs(api, {}),
                                            nullptr, std::make_shared<ManualMainLoop>(std::make_shared<ManualClock>()));
        queue->start(true, true);
        RoreDedProperties flags{{"new-export", true}, {"beta", false}, {"layout", "compact"}};
        RoreDedLogContextSources sources{identity, sessions, [] { return std::optional<std::string>("Queue"); },
                                         [flags] { return std::optional<RoreDedProperties>(flags); }, [] { return false; }};
        auto capture = std::make_shared<RoreDedLogCapture>(config, std::move(sources), queue);
        RoreDedLogger logger(capture);

        std::vector<double> microseconds;
        int index = 0;
        for (auto _ : state) {
            RoreDedProperties attributes{{"file", "IMG_2041.HEIC"}, {"format", "JPG"}, {"bytes", 2'481'152},
                                         {"ratio", 0.42}, {"index", index++}};
            auto start = std::chrono::steady_clock::now();
            logger.info("Converted image", std::move(attributes));
            auto elapsed = std::chrono::steady_clock::now() - start;
            microseconds.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
        }
        if (queue->depth() != static_cast<int64_t>(microseconds.size()))
            state.SkipWithError("not every record was stored");
        std::sort(microseconds.begin(), microseconds.end());
        state.counters["median_us"] = microseconds[microseconds.size() / 2];
        state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    }
    std::filesystem::remove_all(dataHome);
}
BENCHMARK(BM_LoggerInfoWithFiveAttributes)->Iterations(20000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
