// The crash path allocates nothing: from the fault to the end of the report (the post-crash callback), the C
// allocator is never called, for a process with other threads and a symbol lookup on every frame (those of a library
// loaded after enabling, named from its file's full symbol table, among them), also in a sandbox
// that refuses process_vm_readv (the own memory is then read another way), and for a crash signal sent in Mach mode
// (reported by the signal handler, as no exception stands for it), for a report cut to the process's file-size
// limit, for a process that closed the descriptor its report folder was held by (the folder is opened again by
// its path), for a fault on a thread whose own small signal stack sends the handler to the crash stack (in both
// modes), for a late library whose full symbol table names nothing (its dynamic table does), and for a report written
// beside one whose writer is held. Nor does a thread's
// start and end, signal stack included: per-thread heap memory would make every new thread reach for an allocator
// arena of its own.
#include "RDCrashReporter/Source/Crash/RDCrashReportCapture.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"
#include "RDCrashReporter/Source/RDCrashReporter.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"
#include "Support/AllocationCounter.h"
#include "Support/CrashTestSupport.h"
#include "Support/ElfSymbolTableCopy.h"
#include "Support/Sandbox.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <filesystem>
#include <csignal>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// Forks a child that sends its results through a pipe, with that thread started in it: 0 in the child, the child's
// id in this process (which reads the results from `*results`), -1 when it cannot.
pid_t forkWithWaiter(int* results) {
    int ends[2];
    if (pipe(ends) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child != 0) {
        close(ends[1]);
        *results = ends[0];
        return child;
    }
    close(ends[0]);
    s_resultPipe = ends[1];
    pthread_t waiter;
    if (pthread_create(&waiter, nullptr, waitForever, nullptr) != 0) {
        _exit(2);
    }
    while (!s_waiterStarted) {
        sched_yield();
    }
    return 0;
}

std::atomic<bool> s_smallStackInstalled{false};
std::atomic<bool> s_faultNow{false};

// A thread started after enabling that installs a signal stack of this system's SIGSTKSZ, as a runtime may, and
// faults once told to.
void* faultOnSmallSignalStack(void*) {
    static char smallStack[8 * 1024];
    stack_t stack{};
    stack.ss_sp = smallStack;
    stack.ss_size = sizeof smallStack;
    if (sigaltstack(&stack, nullptr) != 0) {
        _exit(8);
    }
    s_smallStackInstalled = true;
    while (!s_faultNow) {
        sched_yield();
    }
    *static_cast<volatile int*>(nullptr) = 1;
    return nullptr;
}

void reportAllocatorCalls(siginfo_t*, ucontext_t*, void*) {
    const int calls = s_counter->stop();
    (void)!write(s_resultPipe, &calls, sizeof calls);
}

// The child's status when it could not enter the sandbox.
constexpr int sandboxUnavailable = 5;

enum class Crash {
    Fault,
    SandboxedFault,
    SentInMachMode,
    UnderFileSizeLimit,
    FolderDescriptorClosed,
    FaultOnSmallSignalStack,
    FaultOnSmallSignalStackInMachMode,
    FaultThroughDamagedSymbolTable
};

// Closes this process's descriptors open on `folder`, as a program closing what it did not open would.
void closeDescriptorsOn(const std::filesystem::path& folder) {
    const std::vector<int> descriptors = descriptorsOpenOn(folder);
    if (descriptors.empty()) {
        _exit(8);
    }
    for (const int descriptor : descriptors) {
        close(descriptor);
    }
}

bool s_sendSignal = false;

// Called back from inside the late library.
void crashNow() {
    if (s_sendSignal) {
        kill(getpid(), SIGSEGV);
    }
    *static_cast<volatile int*>(nullptr) = 1;
}

// Under the limit the report holds all but its custom data, which is larger.
constexpr rlim_t fileSizeLimit = 32 * 1024;

class CrashPathAllocation : public ::testing::TestWithParam<Crash> {};

TEST_P(CrashPathAllocation, NothingIsAllocatedBetweenTheFaultAndTheEndOfTheReport) {
    const bool sandboxed = GetParam() == Crash::SandboxedFault;
    const bool machMode =
        GetParam() == Crash::SentInMachMode || GetParam() == Crash::FaultOnSmallSignalStackInMachMode;
    const bool limited = GetParam() == Crash::UnderFileSizeLimit;
    const bool smallStack =
        GetParam() == Crash::FaultOnSmallSignalStack || GetParam() == Crash::FaultOnSmallSignalStackInMachMode;
    const bool damagedTable = GetParam() == Crash::FaultThroughDamagedSymbolTable;
    TemporaryDirectory directory;
    // Its full table names nothing: the late library's frames are named from its dynamic table.
    const std::filesystem::path damagedCopy = directory.path() / "damaged" / "librdcrash_test_plugin.so";
    if (damagedTable) {
        copyWithChangedSymbolTable(TEST_PLUGIN_PATH, damagedCopy, SymbolTableChange::NamesBeyondStrings);
    }
    int results = -1;
    const pid_t child = forkWithWaiter(&results);
    ASSERT_GE(child, 0);
    if (child == 0) {
        RDCrashReporter reporter("allocation", "1", std::nullopt,
                                 RDCrashReporterConfig(machMode ? RDCrashSignalHandlerType::Mach
                                                                : RDCrashSignalHandlerType::BSD,
                                                       1, true, directory.path()));
        reporter.setCustomData(limited ? RDCrashReporter::Bytes(2 * fileSizeLimit, ' ')
                                       : RDCrashReporter::Bytes{'{', '}'});
        const RDCrashReporterCallbacks callbacks{0, nullptr, reportAllocatorCalls};
        reporter.setCrashCallbacks(&callbacks);
        if (!reporter.enableCrashReporter()) {
            _exit(3);
        }
        // Libraries loaded after enabling are read into the report at crash time; the crash goes through one.
        void* plugin = dlopen(damagedTable ? damagedCopy.c_str() : TEST_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL) == nullptr || plugin == nullptr) {
            _exit(6);
        }
        const auto callThrough = reinterpret_cast<int (*)(void (*)())>(dlsym(plugin, "rdcrash_test_plugin_call"));
        std::string reason;
        if (sandboxed && !refuseProcessVmReadv(&reason)) {
            (void)!write(s_resultPipe, reason.data(), reason.size());
            _exit(sandboxUnavailable);
        }
        const rlimit fileSize{fileSizeLimit, fileSizeLimit};
        if (limited && setrlimit(RLIMIT_FSIZE, &fileSize) != 0) {
            _exit(7);
        }
        if (GetParam() == Crash::FolderDescriptorClosed) {
            closeDescriptorsOn(std::filesystem::canonical(directory / "org.vemblark.crashreporter" / "allocation"));
        }
        pthread_t faulting;
        if (smallStack && pthread_create(&faulting, nullptr, faultOnSmallSignalStack, nullptr) != 0) {
            _exit(2);
        }
        while (smallStack && !s_smallStackInstalled) {
            sched_yield();
        }
        s_counter = new AllocationCounter;
        if (smallStack) {
            s_faultNow = true;
            for (;;) {
                pause();
            }
        }
        s_sendSignal = GetParam() == Crash::SentInMachMode;
        callThrough(crashNow);
        _exit(4);
    }
    char answer[256] = {};
    const ssize_t answered = read(results, answer, sizeof answer - 1);
    close(results);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == sandboxUnavailable) {
        GTEST_SKIP() << "no sandbox: " << answer;
    }
    int calls = -1;
    ASSERT_EQ(answered, static_cast<ssize_t>(sizeof calls));
    std::memcpy(&calls, answer, sizeof calls);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_EQ(calls, 0);

    std::ifstream file(directory / "org.vemblark.crashreporter" / "allocation" / "live_report.rdcrash",
                       std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto report = RDCrashReport::initWithData(bytes);
    ASSERT_TRUE(report.ok());
    // The waiter, the crashed thread (besides the main thread when it faulted elsewhere) and, in Mach mode, the
    // exception server's thread.
    EXPECT_EQ(report->threads().size(), 2U + (smallStack ? 1U : 0U) + (machMode ? 1U : 0U));
    EXPECT_EQ(report->customData().has_value(), !limited);
    EXPECT_GE(report->images().size(), 2U);
    EXPECT_TRUE(std::any_of(report->images().begin(), report->images().end(), [](const auto& image) {
        return image.imageName().find("libz.so") != std::string::npos;
    }));
    const auto crashed = std::find_if(report->threads().begin(), report->threads().end(),
                                      [](const auto& thread) { return thread.crashed(); });
    ASSERT_NE(crashed, report->threads().end());
    // The faults on a small signal stack happen on a thread of this file, the others under the late library's
    // static function, or its exported one when only the dynamic table names the library.
    const std::string expected = smallStack     ? "faultOnSmallSignalStack"
                                 : damagedTable ? "rdcrash_test_plugin_call"
                                                : "rdcrash_test_plugin_forward";
    EXPECT_TRUE(std::any_of(crashed->stackFrames().begin(), crashed->stackFrames().end(), [&](const auto& frame) {
        return frame.symbolInfo() && frame.symbolInfo()->symbolName().find(expected) != std::string::npos;
    })) << expected;
}

INSTANTIATE_TEST_SUITE_P(Process, CrashPathAllocation,
                         ::testing::Values(Crash::Fault, Crash::SandboxedFault, Crash::SentInMachMode,
                                           Crash::UnderFileSizeLimit, Crash::FolderDescriptorClosed,
                                           Crash::FaultOnSmallSignalStack, Crash::FaultOnSmallSignalStackInMachMode,
                                           Crash::FaultThroughDamagedSymbolTable),
                         [](const auto& info) {
                             switch (info.param) {
                             case Crash::Fault:
                                 return "Plain";
                             case Crash::SandboxedFault:
                                 return "Sandboxed";
                             case Crash::SentInMachMode:
                                 return "SentInMachMode";
                             case Crash::UnderFileSizeLimit:
                                 return "UnderFileSizeLimit";
                             case Crash::FolderDescriptorClosed:
                                 return "FolderDescriptorClosed";
                             case Crash::FaultOnSmallSignalStack:
                                 return "FaultOnSmallSignalStack";
                             case Crash::FaultOnSmallSignalStackInMachMode:
                                 return "FaultOnSmallSignalStackInMachMode";
                             case Crash::FaultThroughDamagedSymbolTable:
                                 return "FaultThroughDamagedSymbolTable";
                             }
                             return "";
                         });

std::atomic<bool> s_writerHeld{false};

// Claims the crash's report and stops the other threads as its writer does, then is held there for good.
void* claimAndHold(void*) {
    const rdcrash_log_signal_info bsd{SIGSEGV, SEGV_MAPERR, 0};
    const rdcrash_log_signal_description description{&bsd, nullptr, nullptr};
    if (rdcrash_claim_report(gettid()) != RDCrashReportClaim::Claimed) {
        _exit(2);
    }
    rdcrash_log_writer_stop_threads(&rdcrash_shared_handler_context().writer, gettid(), &description);
    s_writerHeld = true;
    for (;;) {
        pause();
    }
}

struct BesideHeldResult {
    int calls;
    bool claimed;
    rdcrash_error_t written;
};

// Called back from inside the late library: claims and writes the report beside the held one.
void writeBesideHeldWriter() {
    const rdcrash_log_signal_info bsd{SIGSEGV, SEGV_MAPERR, 0};
    const rdcrash_log_signal_description description{&bsd, nullptr, nullptr};
    ucontext_t context;
    getcontext(&context);
    rdcrash_async_thread_state state;
    rdcrash_async_thread_state_mcontext_init(&state, &context);
    s_counter = new AllocationCounter;
    BesideHeldResult result{};
    result.claimed = rdcrash_claim_report_beside_held(gettid());
    result.written = rdcrash_write_report_beside_held(&rdcrash_shared_handler_context(), gettid(), &state, &description);
    result.calls = s_counter->stop();
    (void)!write(s_resultPipe, &result, sizeof result);
}

// A report written beside one whose writer is held allocates nothing either: the threads the held writer stopped are
// copied into a record set aside, and a library loaded after enabling is read into late images of its own.
TEST(CrashPathAllocation, NothingIsAllocatedWritingAReportBesideAHeldOne) {
    TemporaryDirectory directory;
    int results = -1;
    const pid_t child = forkWithWaiter(&results);
    ASSERT_GE(child, 0);
    if (child == 0) {
        // This thread faults past the held writer's stop, as one that blocks its signal does.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, rdcrash_thread_suspension_signal());
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        RDCrashReporter reporter("allocation", "1", std::nullopt,
                                 RDCrashReporterConfig(RDCrashSignalHandlerType::BSD, 1, true, directory.path()));
        if (!reporter.enableCrashReporter()) {
            _exit(3);
        }
        void* plugin = dlopen(TEST_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (plugin == nullptr) {
            _exit(6);
        }
        const auto callThrough = reinterpret_cast<int (*)(void (*)())>(dlsym(plugin, "rdcrash_test_plugin_call"));
        pthread_t writer;
        if (pthread_create(&writer, nullptr, claimAndHold, nullptr) != 0) {
            _exit(2);
        }
        while (!s_writerHeld) {
            sched_yield();
        }
        callThrough(writeBesideHeldWriter);
        _exit(0);
    }
    BesideHeldResult result{-1, false, RDCRASH_ERR_UNKNOWN};
    const ssize_t answered = read(results, &result, sizeof result);
    close(results);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(answered, static_cast<ssize_t>(sizeof result)) << "status " << status;
    EXPECT_TRUE(result.claimed);
    EXPECT_EQ(result.written, RDCRASH_ERR_NONE);
    EXPECT_EQ(result.calls, 0);

    const auto report = RDCrashReport::initWithData(
        readFileBytes(directory / "org.vemblark.crashreporter" / "allocation" / "live_report.rdcrash"));
    ASSERT_TRUE(report.ok());
    // The caller, the held writer (without registers, so without frames) and the thread it stopped.
    ASSERT_EQ(report->threads().size(), 3U);
    EXPECT_EQ(std::count_if(report->threads().begin(), report->threads().end(),
                            [](const auto& thread) { return thread.stackFrames().empty(); }),
              1);
    const auto crashed = std::find_if(report->threads().begin(), report->threads().end(),
                                      [](const auto& thread) { return thread.crashed(); });
    ASSERT_NE(crashed, report->threads().end());
    EXPECT_TRUE(std::any_of(crashed->stackFrames().begin(), crashed->stackFrames().end(), [](const auto& frame) {
        return frame.symbolInfo() && frame.symbolInfo()->symbolName() == "rdcrash_test_plugin_forward";
    })) << "the late library's static function is named from its file";
}

void* doNothing(void*) {
    return nullptr;
}

// The allocator calls of starting and joining a thread, once an earlier one left its stack and thread storage in the
// C library's cache (the C library's own calls at a thread's end, frees of nothing among them, stay).
int allocatorCallsOfAThread() {
    pthread_t thread;
    int calls = -1;
    for (int round = 0; round < 2; round++) {
        AllocationCounter counter;
        if (pthread_create(&thread, nullptr, doNothing, nullptr) != 0 || pthread_join(thread, nullptr) != 0) {
            _exit(4);
        }
        calls = counter.stop();
    }
    return calls;
}

TEST(ThreadStartAllocation, AThreadStartedAfterEnablingCallsTheAllocatorNoMoreThanOneStartedBefore) {
    TemporaryDirectory directory;
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const pid_t child = fork();
    if (child == 0) {
        const int before = allocatorCallsOfAThread();
        RDCrashReporter reporter("allocation", "1", std::nullopt,
                                 RDCrashReporterConfig(RDCrashSignalHandlerType::BSD, 1, true, directory.path()));
        if (!reporter.enableCrashReporter()) {
            _exit(3);
        }
        const int after = allocatorCallsOfAThread();
        stack_t stack{};
        pthread_t thread;
        pthread_create(&thread, nullptr, [](void* given) -> void* {
            sigaltstack(nullptr, static_cast<stack_t*>(given));
            return nullptr;
        }, &stack);
        pthread_join(thread, nullptr);
        const int answer[3] = {before, after, (stack.ss_flags & SS_DISABLE) == 0 ? 1 : 0};
        (void)!write(results[1], answer, sizeof answer);
        _exit(0);
    }
    close(results[1]);
    int answer[3] = {-1, -1, -1};
    const ssize_t answered = read(results[0], answer, sizeof answer);
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(answered, static_cast<ssize_t>(sizeof answer)) << "status " << status;
    EXPECT_EQ(answer[1], answer[0]) << "calls after enabling, and before";
    EXPECT_EQ(answer[2], 1) << "the thread had its signal stack";
}

// The allocator calls of a burst of threads started before any of them runs (the creator runs in real time on the one
// processor the process may use), once an earlier burst left their stacks in the C library's cache; -1 without
// real-time scheduling.
int allocatorCallsOfABurst(int size) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    const sched_param realTime{1};
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime) != 0) {
        return -1;
    }
    int calls = -1;
    std::vector<pthread_t> threads(static_cast<std::size_t>(size));
    for (int round = 0; round < 2; round++) {
        AllocationCounter counter;
        for (pthread_t& thread : threads) {
            if (pthread_create(&thread, &attributes, doNothing, nullptr) != 0) {
                _exit(4);
            }
        }
        for (pthread_t thread : threads) {
            pthread_join(thread, nullptr);
        }
        calls = counter.stop();
    }
    const sched_param normal{0};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    return calls;
}

// More threads start at once than the reporter keeps records for: the others' records are not taken from the heap
// either, so a burst costs each thread what one thread alone costs (the C library's own calls at its end).
TEST(ThreadStartAllocation, ABurstOfThreadsStartingAtOnceCallsTheAllocatorAsOftenPerThreadAsOneAlone) {
    constexpr int burst = 100;
    TemporaryDirectory directory;
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const pid_t child = fork();
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
        RDCrashReporter reporter("allocation", "1", std::nullopt,
                                 RDCrashReporterConfig(RDCrashSignalHandlerType::BSD, 1, true, directory.path()));
        if (!reporter.enableCrashReporter()) {
            _exit(3);
        }
        const int answer[2] = {allocatorCallsOfABurst(1), allocatorCallsOfABurst(burst)};
        (void)!write(results[1], answer, sizeof answer);
        _exit(0);
    }
    close(results[1]);
    int answer[2] = {-1, -1};
    const ssize_t answered = read(results[0], answer, sizeof answer);
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(answered, static_cast<ssize_t>(sizeof answer)) << "status " << status;
    if (answer[0] < 0) {
        GTEST_SKIP() << "no real-time scheduling here";
    }
    EXPECT_EQ(answer[1], burst * answer[0]) << "calls of the burst, and " << burst << " times those of one thread";
}

} // namespace
