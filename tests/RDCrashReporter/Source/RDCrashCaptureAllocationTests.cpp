// The crash path allocates nothing: from the fault to the end of the report (the post-crash callback), the C
// allocator is never called, for a process with other threads and a symbol lookup on every frame.
#include "RDCrashReporter/Source/RDCrashReporter.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"
#include "Support/AllocationCounter.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

AllocationCounter* s_counter = nullptr;
int s_resultPipe = -1;
std::atomic<bool> s_waiterStarted{false};

// A second thread for the report to stop and write. A plain pthread: std::thread frees its start state on the new
// thread, which could land inside the counted window; waiting for the start keeps the thread count exact too.
void* waitForever(void*) {
    s_waiterStarted = true;
    for (;;) {
        pause();
    }
}

void reportAllocatorCalls(siginfo_t*, ucontext_t*, void*) {
    const int calls = s_counter->stop();
    (void)!write(s_resultPipe, &calls, sizeof calls);
}

TEST(CrashPathAllocation, NothingIsAllocatedBetweenTheFaultAndTheEndOfTheReport) {
    TemporaryDirectory directory;
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        s_resultPipe = results[1];
        pthread_t waiter;
        if (pthread_create(&waiter, nullptr, waitForever, nullptr) != 0) {
            _exit(2);
        }
        while (!s_waiterStarted) {
            sched_yield();
        }
        RDCrashReporter reporter("allocation", "1", std::nullopt,
                                 RDCrashReporterConfig(RDCrashSignalHandlerType::BSD, 1, true, directory.path()));
        reporter.setCustomData(RDCrashReporter::Bytes{'{', '}'});
        const RDCrashReporterCallbacks callbacks{0, nullptr, reportAllocatorCalls};
        reporter.setCrashCallbacks(&callbacks);
        if (!reporter.enableCrashReporter()) {
            _exit(3);
        }
        s_counter = new AllocationCounter;
        *static_cast<volatile int*>(nullptr) = 1;
        _exit(4);
    }
    close(results[1]);
    int calls = -1;
    ASSERT_EQ(read(results[0], &calls, sizeof calls), static_cast<ssize_t>(sizeof calls));
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_EQ(calls, 0);

    std::ifstream file(directory / "org.vemblark.crashreporter" / "allocation" / "live_report.rdcrash",
                       std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto report = RDCrashReport::initWithData(bytes);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->threads().size(), 2U);
    EXPECT_TRUE(report->customData());
}

} // namespace
