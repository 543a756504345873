// The events queue's two speed goals: `add` of a 1 KB event on the caller's thread (its file written, no
// upload running), and draining a stored backlog to an HTTPS server on loopback in batches of 50. The server
// runs in a child process, so the CPU time reported is the client's alone. And its memory goal: draining 50 stored
// events of 3 MB each peaks under 100 MB resident, measured in a fresh process of this program that does only that.
#include "RoreDed/Queue/RoreDedEventsEndpoints.h"
#include "RoreDed/Queue/RoreDedQueue.h"
#include "RoreDed/Runtime/ManualMainLoop.h"
#include "Support/ChildProgram.h"
#include "Support/Http/HttpsTestServer.h"
#include "Support/TemporaryDirectory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs this program as the child that drains the large events: <data home> <host> <CA bundle> <report file>.
constexpr std::string_view drainChildArgument = "--drain-stored-events";

std::shared_ptr<RoreDedEvent> paddedEvent(int index, std::string padding)
{
    return std::make_shared<RoreDedEvent>("Image Converted", "user-1",
                                          RoreDedProperties{{"index", index}, {"padding", std::move(padding)}},
                                          std::chrono::system_clock::now(), RoreDedUUID::v7());
}

std::shared_ptr<RoreDedEvent> kilobyteEvent(int index)
{
    return paddedEvent(index, std::string(900, 'x'));
}

// An event of about `bytes` whose padding gzip shrinks only to about half, as photographs' data would.
std::shared_ptr<RoreDedEvent> largeEvent(int index, size_t bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::mt19937_64 random(static_cast<uint64_t>(index));
    std::string padding(bytes, '0');
    for (char& digit : padding)
        digit = digits[random() % 16];
    return paddedEvent(index, std::move(padding));
}

std::shared_ptr<RoreDedConfig> configForServer(const std::string& host, const std::string& authority)
{
    auto config = std::make_shared<RoreDedConfig>("token", host);
    RoreDedURLSessionConfiguration session;
    session.caBundle = authority;
    config->urlSessionConfiguration = session;
    config->flushAt = 1'000'000;
    config->maxQueueSize = 1'000'000;
    return config;
}

// A queue whose storage lives in the folder.
std::shared_ptr<RoreDedQueue<RoreDedEventRecord>> makeQueue(const std::shared_ptr<RoreDedConfig>& config,
                                                            const std::filesystem::path& folder,
                                                            const std::shared_ptr<roreded::Clock>& clock)
{
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
    RoreDedStorage storage(*config);
    auto queue = RoreDedQueue<RoreDedEventRecord>::make(config, storage,
                                                        QueueEndpoints::batch(std::make_shared<RoreDedApi>(config)),
                                                        nullptr, std::make_shared<ManualMainLoop>(
                                                            std::make_shared<roreded::ManualClock>()), clock);
    queue->start(true, true);
    return queue;
}

// Asks for the next batch once the last one left the disk (and again after a while, in case that ask came before
// the queue had finished with the batch), until the queue is empty or the time is up; true when it is empty.
bool drainQueue(RoreDedQueue<RoreDedEventRecord>& queue, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int64_t depth = -1;
    auto asked = std::chrono::steady_clock::now();
    while (queue.depth() > 0 && std::chrono::steady_clock::now() < end) {
        if (queue.depth() != depth || std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(2)) {
            depth = queue.depth();
            asked = std::chrono::steady_clock::now();
            queue.flush();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return queue.depth() == 0;
}

double seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double processCPUSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A test server in a child process, alive until this object goes.
class ServerProcess {
public:
    ServerProcess()
    {
        int toParent[2], toChild[2];
        if (::pipe(toParent) != 0 || ::pipe(toChild) != 0)
            std::abort();
        m_child = ::fork();
        if (m_child == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            {
                HttpsTestServer server;
                std::string address = std::to_string(server.port()) + "\n" + server.authorityCertificate() + "\n";
                (void)!::write(toParent[1], address.data(), address.size());
                char byte;
                (void)!::read(toChild[0], &byte, 1);
            }
            ::_exit(0);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        m_toChild = toChild[1];
        FILE* answer = ::fdopen(toParent[0], "r");
        char line[4096];
        if (std::fgets(line, sizeof line, answer))
            m_port = std::stoi(line);
        if (std::fgets(line, sizeof line, answer)) {
            m_authority = line;
            m_authority.pop_back();
        }
        std::fclose(answer);
    }
    ~ServerProcess()
    {
        ::close(m_toChild);
        ::waitpid(m_child, nullptr, 0);
    }

    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    const std::string& authority() const { return m_authority; }

private:
    pid_t m_child = 0;
    int m_toChild = -1;
    int m_port = 0;
    std::string m_authority;
};

void BM_AddKilobyteEvent(benchmark::State& state)
{
    TemporaryDirectory storage;
    auto config = std::make_shared<RoreDedConfig>("token", "https://127.0.0.1:9");
    config->flushAt = 1'000'000;
    config->maxQueueSize = 1'000'000;
    auto queue = makeQueue(config, storage.path(), roreded::Clock::system());
    std::vector<double> microseconds;
    int index = 0;
    for (auto _ : state) {
        auto event = kilobyteEvent(index++);
        auto start = std::chrono::steady_clock::now();
        bool stored = queue->add(event);
        auto elapsed = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(stored);
        microseconds.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    }
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}
BENCHMARK(BM_AddKilobyteEvent)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_DrainBacklogOverHTTPS(benchmark::State& state)
{
    constexpr int backlog = 10000;
    ServerProcess server;
    for (auto _ : state) {
        state.PauseTiming();
        TemporaryDirectory storage;
        auto config = configForServer(server.baseUrl(), server.authority());
        auto clock = std::make_shared<roreded::ManualClock>(std::chrono::system_clock::now());
        auto queue = makeQueue(config, storage.path(), clock);
        for (int index = 0; index < backlog; ++index)
            queue->add(kilobyteEvent(index));
        double cpuBefore = processCPUSeconds();
        state.ResumeTiming();

        if (!drainQueue(*queue, std::chrono::minutes(10)))
            state.SkipWithError("the backlog was not delivered");

        state.PauseTiming();
        state.counters["client_cpu_s"] = processCPUSeconds() - cpuBefore;
        state.ResumeTiming();
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(backlog) * state.iterations(),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrainBacklogOverHTTPS)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A line of /proc/self/status ("VmRSS", "VmHWM") in megabytes.
double statusMegabytes(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":"))
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

// The child: drains the stored events and reports how many it found, its resident size before the drain and its
// peak.
int drainStoredEvents(const std::string& dataHome, const std::string& host, const std::string& authority,
                      const std::string& reportFile)
{
    auto queue = makeQueue(configForServer(host, authority), dataHome, roreded::Clock::system());
    const int64_t found = queue->depth();
    const double idle = statusMegabytes("VmRSS");
    const bool drained = drainQueue(*queue, std::chrono::minutes(5));
    std::ofstream(reportFile) << found << " " << idle << " " << statusMegabytes("VmHWM") << "\n";
    return drained ? 0 : 1;
}

void BM_DrainLargeEventsPeakMemory(benchmark::State& state)
{
    constexpr int events = 50;
    constexpr size_t eventBytes = 3'000'000;
    ServerProcess server;
    for (auto _ : state) {
        state.PauseTiming();
        TemporaryDirectory storage;
        {
            auto queue = makeQueue(configForServer(server.baseUrl(), server.authority()), storage.path(),
                                   roreded::Clock::system());
            for (int index = 0; index < events; ++index)
                queue->add(largeEvent(index, eventBytes));
        }
        const std::filesystem::path report = storage.path() / "memory";
        state.ResumeTiming();
        int status = runProgram({"/proc/self/exe", std::string(drainChildArgument), storage.path().string(),
                                 server.baseUrl(), server.authority(), report.string()});
        state.PauseTiming();
        int64_t found = 0;
        double idle = 0, peak = 0;
        std::ifstream(report) >> found >> idle >> peak;
        if (status != 0 || found != events)
            state.SkipWithError("the stored events were not all found and delivered");
        state.counters["idle_rss_mb"] = idle;
        state.counters["peak_rss_mb"] = peak;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DrainLargeEventsPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && argv[1] == drainChildArgument)
        return drainStoredEvents(argv[2], argv[3], argv[4], argv[5]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
