// The analytics client's facade on the caller's thread.
// - capture("event", 10 properties), everything included up to the record's file being written; without and
//   with super properties and a group, whose files every capture checks for another writer's change (goal: within
//   1.1x of the capture without them, in one run; --benchmark_enable_random_interleaving evens out a busy machine).
//   Goal: median <= 30 us, p99 <= 300 us (reported as the counters median_us and p99_us).
// - the same capture with flags served, without and during a storm of flag reloads: goal within 1.5x.
// - set-up, a capture and a flush with the host refusing, stalling or unreachable: the launch never waits on the
//   network, so these take as long with every host (reported as setup_us).
// - set-up and a capture with nothing planted, and with a 16 GB sparse file planted at every file the client reads
//   at set-up: files it did not write are refused from their size, so both take as long. Goal: within 100 ms.
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Storage/StorageLocation.h"
#include "Support/EnvironmentOverride.h"
#include "Support/Http/HttpsTestServer.h"
#include "Support/Http/RawSocketServer.h"
#include "Support/Http/UnreachableLoopbackPort.h"
#include "Support/TemporaryDirectory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

// A client whose queue neither flushes nor evicts during the run, so every capture writes one record.
std::shared_ptr<RoreDedConfig> benchConfig(const std::string& host, const std::string& projectToken = "phc_bench")
{
    auto config = std::make_shared<RoreDedConfig>(projectToken, host);
    config->captureApplicationLifecycleEvents = false;
    config->disableQueueTimerForTesting = true;
    config->disableFlushOnBackgroundForTesting = true;
    config->flushAt = 1 << 30;
    config->maxQueueSize = 1 << 30;
    return config;
}

// The argument 1 registers super properties and a group first, whose files every capture checks.
void BM_Capture(benchmark::State& state)
{
    TemporaryDirectory home;
    EnvironmentOverride dataHome("XDG_DATA_HOME", home.path().c_str());
    auto client = RoreDedSDK::with(benchConfig("https://127.0.0.1:9"));
    if (state.range(0)) {
        client->registerProperties({{"plan", "pro"}, {"seats", 12}, {"beta", true}});
        client->group("company", "acme");
    }
    RoreDedProperties properties;
    for (int index = 0; index < 10; ++index)
        properties["property_" + std::to_string(index)] = index % 2 ? RoreDedValue(index) : RoreDedValue("value");
    std::vector<double> latencies;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        client->capture("event", properties);
        latencies.push_back(microseconds(Clock::now() - start));
    }
    client->close();
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_Capture)->Arg(0)->Arg(1)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The same capture by two clients in turn, one without shared properties and one with super properties and a
// group, so that both see the same machine load: reports each median and their ratio (goal: ratio <= 1.1).
void BM_CaptureWithSharedPropertiesBesidePlain(benchmark::State& state)
{
    TemporaryDirectory home;
    EnvironmentOverride dataHome("XDG_DATA_HOME", home.path().c_str());
    auto plain = RoreDedSDK::with(benchConfig("https://127.0.0.1:9"));
    auto shared = RoreDedSDK::with(benchConfig("https://127.0.0.1:9", "phc_bench_shared"));
    shared->registerProperties({{"plan", "pro"}, {"seats", 12}, {"beta", true}});
    shared->group("company", "acme");
    RoreDedProperties properties;
    for (int index = 0; index < 10; ++index)
        properties["property_" + std::to_string(index)] = index % 2 ? RoreDedValue(index) : RoreDedValue("value");
    std::vector<double> plainLatencies;
    std::vector<double> sharedLatencies;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        plain->capture("event", properties);
        Clock::time_point between = Clock::now();
        shared->capture("event", properties);
        plainLatencies.push_back(microseconds(between - start));
        sharedLatencies.push_back(microseconds(Clock::now() - between));
    }
    plain->close();
    shared->close();
    auto median = [](std::vector<double>& latencies) {
        std::sort(latencies.begin(), latencies.end());
        return latencies[latencies.size() / 2];
    };
    state.counters["plain_median_us"] = median(plainLatencies);
    state.counters["shared_median_us"] = median(sharedLatencies);
    state.counters["ratio"] = state.counters["shared_median_us"] / state.counters["plain_median_us"];
}
BENCHMARK(BM_CaptureWithSharedPropertiesBesidePlain)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// capture("event", 10 properties) with 20 flags served, without (0) and during (1) a storm of 1,000
// reloadFeatureFlags() a second, each answer writing the flag files. Goal: the storm's median within 1.5x of the
// calm one. The slowest reload call is reported too (reload_max_us): a reload never waits for the disk.
void BM_CaptureDuringFlagReloads(benchmark::State& state)
{
    TemporaryDirectory home;
    EnvironmentOverride dataHome("XDG_DATA_HOME", home.path().c_str());
    HttpsTestServer server;
    std::string flags;
    for (int index = 0; index < 20; ++index)
        flags += (index ? ", " : "") + ("\"flag_" + std::to_string(index) + "\": ") + (index % 3 ? "true" : "false");
    server.setStandingAnswer("/flags", {200, "{\"featureFlags\": {" + flags + "}, \"featureFlagPayloads\": {}}"});
    auto config = benchConfig(server.baseUrl());
    RoreDedURLSessionConfiguration session;
    session.caBundle = server.authorityCertificate();
    config->urlSessionConfiguration = session;
    auto client = RoreDedSDK::with(config);
    RoreDedProperties properties;
    for (int index = 0; index < 10; ++index)
        properties["property_" + std::to_string(index)] = index % 2 ? RoreDedValue(index) : RoreDedValue("value");

    std::atomic<bool> stop{false};
    std::vector<double> reloadLatencies;
    std::thread reloader;
    if (state.range(0)) {
        reloader = std::thread([&] {
            Clock::time_point next = Clock::now();
            while (!stop.load()) {
                Clock::time_point start = Clock::now();
                client->reloadFeatureFlags();
                reloadLatencies.push_back(microseconds(Clock::now() - start));
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        });
        server.waitForRequests(20);
    } else {
        client->reloadFeatureFlags();
        server.waitForRequests(1);
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        client->capture("event", properties);
        latencies.push_back(microseconds(Clock::now() - start));
    }
    stop = true;
    if (reloader.joinable())
        reloader.join();
    client->close();
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    if (!reloadLatencies.empty())
        state.counters["reload_max_us"] = *std::max_element(reloadLatencies.begin(), reloadLatencies.end());
    state.counters["flag_answers"] = static_cast<double>(server.requestCount());
}
BENCHMARK(BM_CaptureDuringFlagReloads)->Arg(0)->Arg(1)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Set-up, one capture and a flush, against a host that refuses (0), stalls every answer (1) or cannot be reached
// at all (2, a loopback port whose connections never complete).
void BM_SetupWithoutNetwork(benchmark::State& state)
{
    TemporaryDirectory home;
    EnvironmentOverride dataHome("XDG_DATA_HOME", home.path().c_str());
    RawSocketServer stalling;
    stalling.setStandingBehaviour([](RawConnection& connection) { connection.stall(std::chrono::seconds(30)); });
    UnreachableLoopbackPort unreachable;
    const std::string hosts[] = {"https://127.0.0.1:9", stalling.baseUrl(), unreachable.url("https")};
    std::vector<double> latencies;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        auto config = benchConfig(hosts[state.range(0)]);
        RoreDedURLSessionConfiguration session;
        session.caBundle = stalling.authorityCertificate();
        config->urlSessionConfiguration = session;
        auto client = RoreDedSDK::with(config);
        client->capture("event");
        client->flush();
        latencies.push_back(microseconds(Clock::now() - start));
        state.PauseTiming();
        client->close();
        state.ResumeTiming();
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["setup_us"] = latencies[latencies.size() / 2];
}
BENCHMARK(BM_SetupWithoutNetwork)->DenseRange(0, 2)->Iterations(20)->Unit(benchmark::kMicrosecond);

// A sparse file claims its size at no cost to whoever plants it.
void plantSparseFile(const std::filesystem::path& file, off_t size)
{
    std::filesystem::create_directories(file.parent_path());
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor >= 0 && ::ftruncate(descriptor, size) == 0)
        ::close(descriptor);
}

// Argument 0: nothing planted; 1: 16 GB files at the application's defaults, the identity, super-property,
// configuration and flag files, the older layout's queue file and a record in each queue.
void BM_SetupWithPlantedFiles(benchmark::State& state)
{
    TemporaryDirectory home;
    EnvironmentOverride dataHome("XDG_DATA_HOME", home.path().c_str());
    const std::filesystem::path application = home.path() / applicationFolderName();
    const std::filesystem::path project = application / "phc_bench";
    const std::filesystem::path planted[] = {
        application / "roreded.userDefaults", project / "roreded.distinctId", project / "roreded.anonymousId",
        project / "roreded.registerProperties", project / "roreded.groups", project / "roreded.remoteConfig",
        project / "roreded.flags", project / "roreded.enabledFeatureFlags", project / "roreded.queue.plist",
        project / "roreded.queueFolder.uuid" / "01000000-0000-7000-8000-000000000000",
        project / "roreded.logsFolder" / "01000000-0000-7000-8000-000000000000",
        project / "roreded.replayFolder.uuid" / "01000000-0000-7000-8000-000000000000"};
    std::vector<double> latencies;
    for (auto _ : state) {
        state.PauseTiming();
        if (state.range(0))
            for (const std::filesystem::path& file : planted)
                plantSparseFile(file, off_t(16) << 30);
        auto config = benchConfig("https://127.0.0.1:9");
        config->captureApplicationLifecycleEvents = true;
        state.ResumeTiming();
        Clock::time_point start = Clock::now();
        auto client = RoreDedSDK::with(config);
        client->capture("event");
        latencies.push_back(microseconds(Clock::now() - start));
        state.PauseTiming();
        client->close();
        state.ResumeTiming();
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["setup_ms"] = latencies[latencies.size() / 2] / 1000;
    state.counters["max_ms"] = latencies.back() / 1000;
}
// Planted first: the application's defaults are read at the first set-up of a process only.
BENCHMARK(BM_SetupWithPlantedFiles)->Arg(1)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
