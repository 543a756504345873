// From the fault to the report closed: the crash path's report write (stopping the other threads, walking and
// naming every frame, the images, closing the file) for a process with 10 threads of 30 frames each.
#include "RDCrashReporter/Source/Crash/RDCrashReportCapture.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int threadCount = 10;
constexpr int frameDepth = 30;

std::atomic<bool> s_stop{false};
std::atomic<int> s_parked{0};

__attribute__((noinline)) int parkAtDepth(int depth) {
    if (depth > 0) {
        const int result = parkAtDepth(depth - 1);
        benchmark::DoNotOptimize(result);
        return result + 1;
    }
    s_parked.fetch_add(1);
    while (!s_stop.load()) {
        usleep(1000);
    }
    return 0;
}

void BM_CrashReportWrite(benchmark::State& state) {
    rdcrash_thread_suspension_prepare();
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount - 1; ++index) {
        threads.emplace_back([] { parkAtDepth(frameDepth); });
    }
    while (s_parked.load() < threadCount - 1) {
        usleep(1000);
    }

    static rdcrash_signal_handler_context context{};
    static rdcrash_async_image_list images;
    rdcrash_nasync_image_list_init(&images, rdcrash_async_task_self());
    rdcrash_nasync_image_list_sync_loaded(&images);
    rdcrash_log_writer_init(&context.writer, "bench", "1", nullptr, 1, false);
    std::string path = "/tmp/crash-bench-XXXXXX";
    close(mkstemp(path.data()));
    context.path = path.data();
    context.max_report_bytes = 1048576;
    context.image_list = &images;

    const rdcrash_log_signal_info bsd{SIGSEGV, SEGV_MAPERR, 0};
    const rdcrash_log_signal_description signal{&bsd, nullptr, nullptr};
    for (auto _ : state) {
        ucontext_t current;
        getcontext(&current);
        benchmark::DoNotOptimize(rdcrash_write_report(&context, rdcrash_thread_current_id(), &current, &signal));
    }
    s_stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    unlink(path.c_str());
    rdcrash_log_writer_free(&context.writer);
    rdcrash_nasync_image_list_free(&images);
}

} // namespace

// The calling thread is the tenth; its own stack is the benchmark's, a dozen frames.
BENCHMARK(BM_CrashReportWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
