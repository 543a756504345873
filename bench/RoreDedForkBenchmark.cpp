// What the analytics client costs a program that forks. The loopback HTTPS server runs in a process of its own, so
// that its threads are no part of what is measured.
// - fork() while 8 threads capture (and flush). What the client adds is measured two ways:
//   - fork() beside fork() of the same process while the same 8 threads do like work without the client (build an
//     event as JSON, write it to a file of its own, compress and remove every 50 of them), in alternate rounds:
//     added_median_ms, added_p99_ms;
//   - the time the library's fork handlers take in the parent (handlers_median_ms, handlers_p99_ms, and
//     handlers_without_median_ms in the rounds without the client): every registration of fork handlers passes
//     through this program's own __register_atfork, which times the library's.
//   Goal: at most 1 ms median and 10 ms p99 added. A bare clone, which runs no fork handlers and skips the C
//   library's own fork work, is shown beside each for reference (clone_*).
// - a child's start: from the parent's call of fork() until it returns in the child, without a client and with an
//   idle one (set up, an upload done, its timer and network monitor on); child_handlers_median_ms is what the
//   library's handlers took of it (its prepare handlers in the parent and its child handlers). Goal: at most 0.2 ms
//   more with the client.
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Support/QuietConfig.h"
#include "Support/EnvironmentOverride.h"
#include "Support/Http/HttpsTestServer.h"
#include "Support/TemporaryDirectory.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The fork handlers of the analytics client's library, each wrapped in one that adds its time to
// s_handlerNanoseconds. Filled while the libraries load, before any constructor of this program has run: plain
// zero-initialised data only.
struct ForkHandlers {
    void (*prepare)();
    void (*parent)();
    void (*child)();
};
constexpr int mostTimedRegistrations = 8;
ForkHandlers s_timed[mostTimedRegistrations];
int s_timedCount;
int64_t s_handlerNanoseconds;

int64_t monotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

void timed(void (*handler)())
{
    if (!handler)
        return;
    int64_t start = monotonicNanoseconds();
    handler();
    s_handlerNanoseconds += monotonicNanoseconds() - start;
}

template<int Index>
void timedPrepare()
{
    timed(s_timed[Index].prepare);
}
template<int Index>
void timedParent()
{
    timed(s_timed[Index].parent);
}
template<int Index>
void timedChild()
{
    timed(s_timed[Index].child);
}

template<int... Indices>
constexpr std::array<ForkHandlers, sizeof...(Indices)> wrappers(std::integer_sequence<int, Indices...>)
{
    return {ForkHandlers{timedPrepare<Indices>, timedParent<Indices>, timedChild<Indices>}...};
}
constexpr std::array<ForkHandlers, mostTimedRegistrations> s_wrappers
    = wrappers(std::make_integer_sequence<int, mostTimedRegistrations>());

bool inClientLibrary(void (*handler)())
{
    Dl_info info{};
    return handler && dladdr(reinterpret_cast<void*>(handler), &info) && info.dli_fname
        && std::strstr(info.dli_fname, "libroreded");
}

} // namespace

// Every library's pthread_atfork calls this; the C library's comes after this program's in the lookup.
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dsoHandle)
{
    using Register = int (*)(void (*)(), void (*)(), void (*)(), void*);
    static const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__register_atfork"));
    if ((inClientLibrary(prepare) || inClientLibrary(parent) || inClientLibrary(child))
        && s_timedCount < mostTimedRegistrations) {
        const int index = s_timedCount++;
        s_timed[index] = {prepare, parent, child};
        const ForkHandlers& wrapper = s_wrappers[static_cast<size_t>(index)];
        return next(prepare ? wrapper.prepare : nullptr, parent ? wrapper.parent : nullptr,
                    child ? wrapper.child : nullptr, dsoHandle);
    }
    return next(prepare, parent, child, dsoHandle);
}

namespace {

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double percentile(std::vector<double> values, int percent)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// A loopback HTTPS server in a child process, forked before the client is made.
class ServerProcess {
public:
    ServerProcess()
    {
        int toBench[2];
        int toServer[2];
        if (pipe(toBench) != 0 || pipe(toServer) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(toBench[0]);
            close(toServer[1]);
            serve(toBench[1], toServer[0]);
        }
        close(toBench[1]);
        close(toServer[0]);
        m_fromServer = toBench[0];
        m_toServer = toServer[1];
        baseUrl = readLine();
        authorityCertificate = readLine();
    }
    ~ServerProcess()
    {
        close(m_toServer);
        close(m_fromServer);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return !baseUrl.empty(); }
    // Waits until the server has recorded a request.
    bool waitForFirstRequest()
    {
        char received = 0;
        return read(m_fromServer, &received, 1) == 1;
    }

    std::string baseUrl;
    std::string authorityCertificate;

private:
    [[noreturn]] static void serve(int toBench, int fromBench)
    {
        {
            HttpsTestServer server;
            const std::string started = server.baseUrl() + "\n" + server.authorityCertificate() + "\n";
            (void)!write(toBench, started.data(), started.size());
            // Serves until the bench lets go, and says when the first request has come.
            for (bool told = false;;) {
                if (!told && server.requestCount() > 0)
                    told = write(toBench, "r", 1) == 1;
                pollfd bench{fromBench, POLLIN, 0};
                char ignored = 0;
                if (poll(&bench, 1, 10) > 0 && read(fromBench, &ignored, 1) <= 0)
                    break;
            }
        }
        std::exit(0);
    }

    std::string readLine()
    {
        std::string line;
        char next = 0;
        while (read(m_fromServer, &next, 1) == 1 && next != '\n')
            line += next;
        return line;
    }

    pid_t m_pid = -1;
    int m_fromServer = -1;
    int m_toServer = -1;
};

// What each benchmark runs in: a data home of its own, and the server.
struct Surroundings {
    TemporaryDirectory home;
    EnvironmentOverride dataHome{"XDG_DATA_HOME", home.path().c_str()};
    ServerProcess server;

    bool started(benchmark::State& state)
    {
        if (!server.started())
            state.SkipWithError("the server did not start");
        return server.started();
    }
};

std::shared_ptr<RoreDedSDK> clientOf(const ServerProcess& server)
{
    auto config = quietened(std::make_shared<RoreDedConfig>("phc_bench", server.baseUrl));
    RoreDedURLSessionConfiguration session;
    session.caBundle = server.authorityCertificate;
    config->urlSessionConfiguration = session;
    config->disableQueueTimerForTesting = false;
    config->disableReachabilityForTesting = false;
    return RoreDedSDK::with(config);
}

struct ForkTime {
    double call;     // until fork() returned in the parent
    double handlers; // of it, in the client library's handlers
};

// A child that exits at once, through fork() with its handlers or through a bare clone without them.
ForkTime timeOfAForkedChild(bool bareClone)
{
    s_handlerNanoseconds = 0;
    Clock::time_point start = Clock::now();
    pid_t child = bareClone ? static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr))
                            : fork();
    Clock::duration took = Clock::now() - start;
    if (child == 0)
        syscall(SYS_exit_group, 0);
    waitpid(child, nullptr, 0);
    return {milliseconds(took), static_cast<double>(s_handlerNanoseconds) / 1e6};
}

// Work like a capture's, without the client: an event built as JSON and written to a file of its own; every 50th
// also reads, compresses and removes the 50 files, as a flush does.
void captureLikeWork(const std::filesystem::path& folder, int thread, int event)
{
    nlohmann::json properties = {{"thread", thread}, {"$lib", "bench"}, {"$lib_version", "1.0.0"},
                                 {"$os", "Linux"},   {"$os_version", "6.1"}, {"$app_name", "bench"},
                                 {"$screen_width", 1920}, {"$screen_height", 1080}, {"$locale", "en-US"}};
    for (int property = 0; property < 24; ++property)
        properties["property" + std::to_string(property)] = "a value of some length " + std::to_string(event);
    nlohmann::json record = {{"event", "event"}, {"distinct_id", "0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
                             {"properties", std::move(properties)}, {"timestamp", "2026-12-14T05:00:00.000Z"}};
    const std::string text = record.dump();
    auto name = [&](int index) { return folder / (std::to_string(thread) + "-" + std::to_string(index)); };
    if (int file = ::open(name(event).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); file >= 0) {
        (void)!::write(file, text.data(), text.size());
        ::close(file);
    }
    if (event % 50 != 49)
        return;
    std::string batch;
    for (int index = event - 49; index <= event; ++index) {
        std::ifstream in(name(index), std::ios::binary);
        batch.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::filesystem::remove(name(index));
    }
    std::vector<unsigned char> compressed(compressBound(batch.size()));
    uLongf size = compressed.size();
    compress2(compressed.data(), &size, reinterpret_cast<const Bytef*>(batch.data()), batch.size(), 6);
}

struct ForkTimes {
    std::vector<double> forks;
    std::vector<double> handlers;
    std::vector<double> clones;

    void add(const ForkTime& forked, const ForkTime& cloned)
    {
        forks.push_back(forked.call);
        handlers.push_back(forked.handlers);
        clones.push_back(cloned.call);
    }
};

// What each of the 8 threads does with the client, over and over.
using ClientWork = void (*)(RoreDedSDK& client, int thread, int event);

void captureEvents(RoreDedSDK& client, int thread, int event)
{
    client.capture("event", RoreDedProperties{{"thread", thread}});
    if (event % 50 == 0)
        client.flush();
}

// Each call stores the super properties (a file written and flushed to the disk).
void identifyAndRegisterProperties(RoreDedSDK& client, int thread, int event)
{
    client.identify("user-" + std::to_string(thread));
    client.registerProperties(RoreDedProperties{{"thread " + std::to_string(thread), event}});
}

void BM_ForkWhileEightThreads(benchmark::State& state, ClientWork work)
{
    Surroundings around;
    if (!around.started(state))
        return;
    const std::filesystem::path events = around.home.path() / "like-work";
    std::filesystem::create_directories(events);
    auto client = clientOf(around.server);
    // The 8 threads capture while `capturing` is set, and do like work without the client otherwise. The two
    // alternate in rounds of 100 forks, so that both see the same process, and each round begins once the work
    // before it has settled.
    std::atomic<bool> capturing{false};
    std::atomic<bool> working{true};
    std::vector<std::thread> workers;
    for (int thread = 0; thread < 8; ++thread)
        workers.emplace_back([&, thread] {
            for (int event = 0; working.load(); ++event) {
                if (!capturing.load()) {
                    captureLikeWork(events, thread, event);
                    continue;
                }
                work(*client, thread, event);
            }
        });
    ForkTimes with;
    ForkTimes without;
    for (auto _ : state) {
        for (int round = 0; round < 8; ++round) {
            const bool capture = round % 2 == 1;
            capturing = capture;
            std::this_thread::sleep_for(std::chrono::milliseconds(capture ? 200 : 1000));
            for (int fork = 0; fork < 100; ++fork) {
                ForkTime forked = timeOfAForkedChild(false);
                (capture ? with : without).add(forked, timeOfAForkedChild(true));
            }
        }
    }
    working = false;
    for (std::thread& thread : workers)
        thread.join();
    client->close();
    state.counters["handlers_median_ms"] = percentile(with.handlers, 50);
    state.counters["handlers_p99_ms"] = percentile(with.handlers, 99);
    state.counters["handlers_without_median_ms"] = percentile(without.handlers, 50);
    state.counters["fork_median_ms"] = percentile(with.forks, 50);
    state.counters["fork_p99_ms"] = percentile(with.forks, 99);
    state.counters["without_median_ms"] = percentile(without.forks, 50);
    state.counters["without_p99_ms"] = percentile(without.forks, 99);
    state.counters["added_median_ms"] = percentile(with.forks, 50) - percentile(without.forks, 50);
    state.counters["added_p99_ms"] = percentile(with.forks, 99) - percentile(without.forks, 99);
    state.counters["clone_median_ms"] = percentile(with.clones, 50);
    state.counters["clone_without_median_ms"] = percentile(without.clones, 50);
}
// One iteration: 400 forks with the client, 400 without it.
BENCHMARK_CAPTURE(BM_ForkWhileEightThreads, Capture, captureEvents)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ForkWhileEightThreads, IdentifyAndRegisterProperties, identifyAndRegisterProperties)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The argument 1 sets up an idle client first.
void BM_ChildStart(benchmark::State& state)
{
    Surroundings around;
    if (!around.started(state))
        return;
    std::shared_ptr<RoreDedSDK> client;
    if (state.range(0)) {
        client = clientOf(around.server);
        client->capture("event");
        client->flush();
        if (!around.server.waitForFirstRequest()) {
            state.SkipWithError("no upload reached the server");
            return;
        }
    }
    std::vector<double> starts;
    std::vector<double> handlers;
    for (auto _ : state) {
        int report[2];
        if (pipe(report) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        s_handlerNanoseconds = 0;
        Clock::time_point forking = Clock::now();
        pid_t child = fork();
        if (child == 0) {
            const double started[2] = {milliseconds(Clock::now() - forking),
                                       static_cast<double>(s_handlerNanoseconds) / 1e6};
            (void)!write(report[1], started, sizeof started);
            _exit(0);
        }
        close(report[1]);
        double started[2] = {-1, -1};
        const bool reported = read(report[0], started, sizeof started) == static_cast<ssize_t>(sizeof started);
        close(report[0]);
        waitpid(child, nullptr, 0);
        if (!reported) {
            state.SkipWithError("a child ended without reporting");
            break;
        }
        starts.push_back(started[0]);
        handlers.push_back(started[1]);
    }
    if (client)
        client->close();
    if (!starts.empty()) {
        state.counters["child_start_median_ms"] = percentile(starts, 50);
        state.counters["child_start_p99_ms"] = percentile(starts, 99);
        state.counters["child_handlers_median_ms"] = percentile(handlers, 50);
    }
}
BENCHMARK(BM_ChildStart)->Arg(0)->Arg(1)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
