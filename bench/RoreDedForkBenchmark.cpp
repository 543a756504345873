// What the analytics client costs a program that forks.
// - fork() while 8 threads capture (and flush to a loopback HTTPS server) beside a bare clone of the same process,
//   which runs no fork handlers: the difference is what the client's handlers add. Goal: at most 1 ms median and
//   10 ms p99 added (counters added_median_ms, added_p99_ms).
// - a child's start: from the parent's call of fork() until it returns in the child, without a client and with an
//   idle one (set up, an upload done, its timer and network monitor on). Goal: at most 0.2 ms more with the client
//   (child_start_median_ms, child_start_p99_ms).
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Support/QuietConfig.h"
#include "Support/Http/HttpsTestServer.h"
#include "Support/TemporaryDirectory.h"
#include "Support/EnvironmentOverride.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double percentile(std::vector<double> values, int percent)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

std::shared_ptr<RoreDedSDK> clientOf(const HttpsTestServer& server)
{
    auto config = quietened(std::make_shared<RoreDedConfig>("phc_bench", server.baseUrl()));
    RoreDedURLSessionConfiguration session;
    session.caBundle = server.authorityCertificate();
    config->urlSessionConfiguration = session;
    config->disableQueueTimerForTesting = false;
    config->disableReachabilityForTesting = false;
    return RoreDedSDK::with(config);
}

// A child that exits at once, through fork() with its handlers or through a bare clone without them; the
// parent's time until the call returned.
Clock::duration timeOfAForkedChild(bool bareClone)
{
    Clock::time_point start = Clock::now();
    pid_t child = bareClone ? static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr))
                            : fork();
    Clock::duration took = Clock::now() - start;
    if (child == 0)
        syscall(SYS_exit_group, 0);
    waitpid(child, nullptr, 0);
    return took;
}

void BM_ForkWhileEightThreadsCapture(benchmark::State& state)
{
    TemporaryDirectory home;
    EnvironmentOverride dataHome("XDG_DATA_HOME", home.path().c_str());
    HttpsTestServer server;
    auto client = clientOf(server);
    std::atomic<bool> capturing{true};
    std::vector<std::thread> capturers;
    for (int thread = 0; thread < 8; ++thread)
        capturers.emplace_back([&, thread] {
            for (int event = 0; capturing.load(); ++event) {
                client->capture("event", RoreDedProperties{{"thread", thread}});
                if (event % 50 == 0)
                    client->flush();
            }
        });
    std::vector<double> forks;
    std::vector<double> clones;
    for (auto _ : state) {
        forks.push_back(milliseconds(timeOfAForkedChild(false)));
        clones.push_back(milliseconds(timeOfAForkedChild(true)));
    }
    capturing = false;
    for (std::thread& thread : capturers)
        thread.join();
    client->close();
    state.counters["fork_median_ms"] = percentile(forks, 50);
    state.counters["fork_p99_ms"] = percentile(forks, 99);
    state.counters["clone_median_ms"] = percentile(clones, 50);
    state.counters["clone_p99_ms"] = percentile(clones, 99);
    state.counters["added_median_ms"] = percentile(forks, 50) - percentile(clones, 50);
    state.counters["added_p99_ms"] = percentile(forks, 99) - percentile(clones, 99);
}
BENCHMARK(BM_ForkWhileEightThreadsCapture)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

// The argument 1 sets up an idle client first.
void BM_ChildStart(benchmark::State& state)
{
    TemporaryDirectory home;
    EnvironmentOverride dataHome("XDG_DATA_HOME", home.path().c_str());
    HttpsTestServer server;
    std::shared_ptr<RoreDedSDK> client;
    if (state.range(0)) {
        client = clientOf(server);
        client->capture("event");
        client->flush();
        while (server.requests().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> starts;
    for (auto _ : state) {
        int report[2];
        if (pipe(report) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        Clock::time_point forking = Clock::now();
        pid_t child = fork();
        if (child == 0) {
            double started = milliseconds(Clock::now() - forking);
            (void)!write(report[1], &started, sizeof started);
            _exit(0);
        }
        close(report[1]);
        double started = -1;
        const bool reported = read(report[0], &started, sizeof started) == static_cast<ssize_t>(sizeof started);
        close(report[0]);
        waitpid(child, nullptr, 0);
        if (!reported) {
            state.SkipWithError("a child ended without reporting");
            break;
        }
        starts.push_back(started);
    }
    if (client)
        client->close();
    if (!starts.empty()) {
        state.counters["child_start_median_ms"] = percentile(starts, 50);
        state.counters["child_start_p99_ms"] = percentile(starts, 99);
    }
}
BENCHMARK(BM_ChildStart)->Arg(0)->Arg(1)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
