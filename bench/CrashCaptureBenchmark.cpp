// From the fault to the report closed: the crash path's report write (stopping the other threads, walking and
// naming every frame, the images, closing the file) for a process with 10 threads of 30 frames each.
#include "CrashCaptureBench.h"

#include "RDCrashReporter/Source/Crash/RDCrashReportCapture.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace crash_capture_bench {

namespace {

std::atomic<bool> s_stop{false};
std::atomic<int> s_parked{0};

// The frames of every thread of the report at `path`, and how many carry a name.
void countFrames(const std::string& path, benchmark::State& state) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto report = RDCrashReport::initWithData(bytes);
    if (!report.ok()) {
        state.SkipWithError("the report could not be read");
        return;
    }
    double frames = 0;
    double named = 0;
    for (const RDCrashReportThreadInfo& thread : report->threads()) {
        for (const RDCrashReportStackFrameInfo& frame : thread.stackFrames()) {
            frames++;
            named += frame.symbolInfo() ? 1 : 0;
        }
    }
    state.counters["frames"] = frames;
    state.counters["named"] = named;
}

} // namespace

void park() {
    s_parked.fetch_add(1);
    while (!s_stop.load()) {
        usleep(1000);
    }
}

void writeReports(benchmark::State& state, void (*buildStack)()) {
    s_stop = false;
    s_parked = 0;
    rdcrash_thread_suspension_prepare();
    // Made before the threads start: a library they load is met by the crash path alone, as one loaded after
    // enabling is.
    static rdcrash_async_image_list images;
    rdcrash_nasync_image_list_init(&images, rdcrash_async_task_self());
    rdcrash_nasync_image_list_sync_loaded(&images);
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount - 1; ++index) {
        threads.emplace_back(buildStack);
    }
    while (s_parked.load() < threadCount - 1) {
        usleep(1000);
    }

    static rdcrash_signal_handler_context context{};
    // Symbolication on: every frame is named from the symbol tables.
    rdcrash_log_writer_init(&context.writer, "bench", "1", nullptr, 1, false);
    std::string folder = "/tmp/crash-bench-XXXXXX";
    mkdtemp(folder.data());
    rdcrash_report_folder_init(&context.folder, open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                               folder.c_str());
    const std::string path = folder + "/" + RDCrashReportName;
    context.max_report_bytes = 1048576;
    context.image_list = &images;

    const rdcrash_log_signal_info bsd{SIGSEGV, SEGV_MAPERR, 0};
    const rdcrash_log_signal_description signal{&bsd, nullptr, nullptr};
    for (auto _ : state) {
        // As the signal path does with the context it is handed.
        ucontext_t current;
        getcontext(&current);
        rdcrash_async_thread_state registers;
        rdcrash_async_thread_state_mcontext_init(&registers, &current);
        benchmark::DoNotOptimize(rdcrash_write_report(&context, rdcrash_thread_current_id(), &registers, &signal));
        // The process goes on: the threads the crash-time write keeps stopped are let go.
        rdcrash_thread_suspension_end_crash_stop();
    }
    countFrames(path, state);
    s_stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    unlink(path.c_str());
    close(context.folder.descriptor);
    rmdir(folder.c_str());
    rdcrash_log_writer_free(&context.writer);
    rdcrash_nasync_image_list_free(&images);
}

} // namespace crash_capture_bench

namespace {

constexpr int frameDepth = 30;

__attribute__((noinline)) int parkAtDepth(int depth) {
    if (depth > 0) {
        const int result = parkAtDepth(depth - 1);
        benchmark::DoNotOptimize(result);
        return result + 1;
    }
    crash_capture_bench::park();
    return 0;
}

// 30 frames of one recursive function of the benchmark itself.
void BM_CrashReportWrite(benchmark::State& state) {
    crash_capture_bench::writeReports(state, [] { parkAtDepth(frameDepth); });
}

} // namespace

// The calling thread is the tenth; its own stack is the benchmark's, a dozen frames.
BENCHMARK(BM_CrashReportWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
