// Faults on threads set up as host programs set them up (signal stacks of their own, handlers on the signal stack,
// raw clone threads, blocked signals) and in a process that cannot read /proc: each real child must die by its
// signal and leave a report whose crashed thread has its registers and its named frames.
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"
#include "Support/CrashTestSupport.h"
#include "Support/SmallVolume.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>

namespace {

enum class Frames {
    // crash <- level1 <- ...
    Fault,
    // the recursion of a stack overflow
    Overflow,
};

struct SetupCase {
    const char* setup;
    // An alternate stack's size in KiB for the setups that install one; empty otherwise.
    const char* size;
    bool mach;
    Frames frames;
    // How many threads fault, for the setups that start several; empty for the setup's own number.
    const char* threads = "";
    // Children run one after the other: where threads fault together, each run meets another interleaving.
    int runs = 1;
};

void PrintTo(const SetupCase& setupCase, std::ostream* stream) {
    *stream << setupCase.setup << " " << setupCase.size << " " << setupCase.threads
            << (setupCase.mach ? " mach" : " signals");
}

// Under AddressSanitizer the instrumented handler takes more of the thread's own stack before it moves to the crash
// stack: threads crashing at once on 8 KiB stacks are at the edge there, and have 16 KiB.
// A crowd of more crashing threads than the crash stack's waiting rooms take in has 6 KiB stacks: a thread that
// waits on its own stack there has no room for another signal's frame.
// The smallest stacks of a crowd hold little more than the fault's signal frame (3.3 KiB with AVX-512).
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* concurrentCrashStackKiB = "16";
constexpr const char* crowdCrashStackKiB = "16";
constexpr const char* smallestCrashStackKiB = "16";
constexpr const char* smallCrashStackKiB = "16";
#else
constexpr const char* concurrentCrashStackKiB = "8";
constexpr const char* crowdCrashStackKiB = "6";
constexpr const char* smallestCrashStackKiB = "4";
constexpr const char* smallCrashStackKiB = "5";
#endif
constexpr int crowdRuns = 4;

const SetupCase setupCases[] = {
    {"own-stack", "8", false, Frames::Fault},
    {"own-stack-thread", "8", false, Frames::Fault},
    {"own-stack-thread", "8", true, Frames::Fault},
    {"own-stack-thread", "16", false, Frames::Fault},
    {"own-stack-thread", "16", true, Frames::Fault},
    {"late-stack-thread", "8", false, Frames::Fault},
    {"late-stack-thread", "8", true, Frames::Fault},
    {"late-stack-thread", "16", false, Frames::Fault},
    {"late-stack-thread", "16", true, Frames::Fault},
    {"late-stack-threads", concurrentCrashStackKiB, false, Frames::Fault},
    {"late-stack-threads", concurrentCrashStackKiB, true, Frames::Fault},
    {"late-stack-crowd", crowdCrashStackKiB, false, Frames::Fault},
    {"late-stack-crowd", crowdCrashStackKiB, true, Frames::Fault},
    {"late-stack-threads", smallestCrashStackKiB, false, Frames::Fault, "8", crowdRuns},
    {"late-stack-threads", smallestCrashStackKiB, true, Frames::Fault, "8", crowdRuns},
    {"late-stack-threads", smallestCrashStackKiB, false, Frames::Fault, "20", crowdRuns},
    {"late-stack-threads", smallestCrashStackKiB, true, Frames::Fault, "20", crowdRuns},
    {"late-stack-threads", smallCrashStackKiB, false, Frames::Fault, "12", crowdRuns},
    {"late-stack-threads", smallCrashStackKiB, true, Frames::Fault, "12", crowdRuns},
    // Slow: the crash is held 13 seconds, past the limit of the second thread's wait for the crash stack (in Mach
    // mode, past the limit of the holder's own wait for its exception's reply too).
    {"late-stack-slow-holder", concurrentCrashStackKiB, false, Frames::Fault},
    {"late-stack-slow-holder", concurrentCrashStackKiB, true, Frames::Fault},
    // Slow: the fault's exception is held 30 seconds, past the limit of the faulting thread's wait for its reply.
    {"held-fault", "", true, Frames::Fault},
    {"late-stack-overflow", "8", false, Frames::Overflow},
    {"late-stack-overflow", "8", true, Frames::Overflow},
    {"kept-stack", "", false, Frames::Overflow},
    {"kept-stack", "", true, Frames::Overflow},
    {"handler-on-stack", "", false, Frames::Fault},
    {"handler-on-stack", "", true, Frames::Fault},
    {"raw-clone-prepared", "", false, Frames::Overflow},
    {"raw-clone-prepared", "", true, Frames::Overflow},
    {"raw-clone-at-enabling", "", false, Frames::Fault},
    {"raw-clone-at-enabling", "", true, Frames::Fault},
    {"blocked-at-enabling", "", false, Frames::Overflow},
    {"blocked-at-enabling", "", true, Frames::Overflow},
    {"all-blocked", "", false, Frames::Fault},
    {"all-blocked", "", true, Frames::Fault},
    {"all-blocked-thread", "", false, Frames::Fault},
    {"all-blocked-thread", "", true, Frames::Fault},
};

std::vector<std::string> crashedThreadNames(const RDCrashReport& report) {
    const RDCrashReportThreadInfo* crashed = crashedThreadOf(report);
    if (crashed == nullptr) {
        return {};
    }
    EXPECT_FALSE(crashed->registers().empty()) << "the crashed thread has its registers";
    return symbolNames(crashed->stackFrames());
}

// The report a child left at `path`, which died by SIGSEGV (its wait status given): its crashed thread's frames are
// the recursion of an overflow, or begin with `firstFrames`.
void expectSegmentationFaultReport(int waitStatus, const std::filesystem::path& path,
                                   const std::vector<std::string>& firstFrames, const std::string& context) {
    ASSERT_TRUE(WIFSIGNALED(waitStatus)) << "status " << waitStatus << ": " << context;
    EXPECT_EQ(WTERMSIG(waitStatus), SIGSEGV) << context;
    const std::vector<std::uint8_t> bytes = readFileBytes(path);
    ASSERT_GT(bytes.size(), 8U) << "no report: " << context;
    const auto report = RDCrashReport::initWithData(bytes);
    ASSERT_TRUE(report.ok()) << report.error().localizedDescription().value_or("");
    EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
    const std::vector<std::string> names = crashedThreadNames(report.value());
    ASSERT_FALSE(names.empty()) << "the crashed thread with its frames: " << context;
    if (firstFrames.empty()) {
        EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](const auto& name) { return name == "overflow"; }))
            << testing::PrintToString(names);
    } else {
        ASSERT_GE(names.size(), firstFrames.size()) << testing::PrintToString(names);
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + firstFrames.size()), firstFrames);
    }
}

class ThreadSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(ThreadSetup, FaultIsReportedWithTheCrashedThreadsRegistersAndFrames) {
    const SetupCase& setupCase = GetParam();
    for (int run = 0; run < setupCase.runs; run++) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        TemporaryDirectory directory;
        std::vector<std::string> arguments{THREAD_SETUP_HELPER_PATH, setupCase.setup, directory.path().string()};
        if (setupCase.mach) {
            arguments.emplace_back("--mach");
        }
        if (setupCase.size[0] != '\0') {
            arguments.emplace_back(setupCase.size);
        }
        if (setupCase.threads[0] != '\0') {
            arguments.emplace_back(setupCase.threads);
        }
        const auto start = std::chrono::steady_clock::now();
        const ProcessOutput child = runProgram(arguments, "", std::chrono::seconds(40));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (WIFEXITED(child.waitStatus) && WEXITSTATUS(child.waitStatus) == 4) {
            GTEST_SKIP() << "setup unavailable: " << child.standardError;
        }
        expectSegmentationFaultReport(
            child.waitStatus,
            directory.path() / "org.vemblark.crashreporter" / "thread-setup-helper" / "live_report.rdcrash",
            setupCase.frames == Frames::Fault ? std::vector<std::string>{"crash", "level1"}
                                              : std::vector<std::string>{},
            child.standardError);
        if (std::string(setupCase.setup) == "held-fault") {
            // The faulting thread writes the report itself once its wait for the reply ends, not after the hold.
            EXPECT_LT(elapsed, std::chrono::seconds(20));
        }
        if (std::string(setupCase.setup).starts_with("all-blocked")) {
            EXPECT_NE(child.standardError.find("[RDCrashReporter] The enabling thread blocked crash signals"),
                      std::string::npos)
                << "enabling says so: " << child.standardError;
        }
        if (std::string(setupCase.setup) == "kept-stack") {
            EXPECT_EQ(child.standardOutput, "own stack kept\n") << "enabling keeps a thread's own stack of 1 MiB";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HostPrograms, ThreadSetup, ::testing::ValuesIn(setupCases), [](const auto& info) {
    const std::string threads = info.param.threads[0] != '\0' ? std::string("x") + info.param.threads : "";
    std::string name =
        std::string(info.param.setup) + info.param.size + threads + (info.param.mach ? "_mach" : "_signals");
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

// An overflow of the reporter's signal stacks meets an inaccessible page instead of whatever lies below them.
TEST(ReporterSignalStacks, HaveAnInaccessiblePageBelowThem) {
    TemporaryDirectory directory;
    const ProcessOutput child =
        runProgram({THREAD_SETUP_HELPER_PATH, "guard-below", directory.path().string()}, "", std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(child.waitStatus) && WEXITSTATUS(child.waitStatus) == 0)
        << "status " << child.waitStatus << ": " << child.standardError;
    EXPECT_EQ(child.standardOutput, "main ---p\nthread ---p\n");
}

// Whether the reporter's folder holds a report's temporary file.
bool temporaryReportIn(const std::filesystem::path& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().filename().string().starts_with(".live_report.rdcrash.")) {
            return true;
        }
    }
    return false;
}

// Traces `thread` (seized), lets it go one system call at a time, passing its signals on, and leaves it stopped once
// `folder` holds a report's temporary file: from then on the thread writes nothing more until it is let go, as a
// writer held in a debugger or in a read that does not come back. `start` is made once the thread is traced. What
// went wrong otherwise, and whether this machine lets a test trace its child at all.
enum class Hold { Held, Untraceable, Failed };
Hold holdOnceATemporaryReportIsMade(pid_t thread, const std::filesystem::path& folder,
                                    const std::filesystem::path& start, std::string* why) {
    if (ptrace(PTRACE_SEIZE, thread, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
        *why = std::string("this machine lets no test trace its child: ") + std::strerror(errno);
        return Hold::Untraceable;
    }
    int status = 0;
    if (ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0 || waitpid(thread, &status, __WALL) != thread) {
        *why = "the traced thread did not stop";
        return Hold::Failed;
    }
    std::ofstream(start).close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int passed = 0; std::chrono::steady_clock::now() < deadline;) {
        if (ptrace(PTRACE_SYSCALL, thread, nullptr, passed) != 0 || waitpid(thread, &status, __WALL) != thread
            || !WIFSTOPPED(status)) {
            *why = "the traced thread ended";
            return Hold::Failed;
        }
        const bool systemCall = WSTOPSIG(status) == (SIGTRAP | 0x80);
        const bool eventStop = status >> 16 != 0;
        passed = systemCall || eventStop ? 0 : WSTOPSIG(status);
        if (systemCall && temporaryReportIn(folder)) {
            return Hold::Held;
        }
    }
    *why = "no temporary report within a minute";
    return Hold::Failed;
}

// Waits for the traced thread to end, at most `limit`; the whole child is killed past it.
void awaitTracedThreadEnd(pid_t child, pid_t thread, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t waited = waitpid(thread, &status, __WALL | WNOHANG);
        if (waited < 0 || (waited == thread && !WIFSTOPPED(status))) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            deadline = std::chrono::steady_clock::time_point::max();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

struct HeldWriterCase {
    const char* mode;
    // A second thread faults once the writer is held.
    bool secondFault;
};

void PrintTo(const HeldWriterCase& held, std::ostream* stream) {
    *stream << held.mode << (held.secondFault ? " second fault" : "");
}

class HeldReportWriter : public ::testing::TestWithParam<HeldWriterCase> {};

// The first fault's report writer is held mid-write (here by a tracer, as a debugger would hold it) and never
// finishes: a second faulting thread, which the crash's stop could not stop, waits for it 10 seconds, then writes a
// whole report of its own beside the held one before the process ends by its signal. In Mach mode the writer is the
// exception server, and the faulting thread itself does so once its waits end, also with no second fault.
TEST_P(HeldReportWriter, ACrashLeavesAWholeReportPastItsWait) {
    const HeldWriterCase& held = GetParam();
    TemporaryDirectory directory;
    const std::filesystem::path folder = directory.path() / "org.vemblark.crashreporter" / "thread-setup-helper";
    std::vector<std::string> arguments{THREAD_SETUP_HELPER_PATH, "held-writer", directory.path().string()};
    if (std::string(held.mode) == "--mach") {
        arguments.emplace_back("--mach");
    }
    RunningProgram running(arguments, "");
    const std::filesystem::path writerFile = directory.path() / "writer";
    siginfo_t ended{};
    while (!std::filesystem::exists(writerFile)
           && !(waitid(P_PID, static_cast<id_t>(running.pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0
                && ended.si_pid != 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!std::filesystem::exists(writerFile)) {
        const ProcessOutput child = running.finish(std::nullopt);
        ASSERT_TRUE(WIFEXITED(child.waitStatus) && WEXITSTATUS(child.waitStatus) == 4)
            << "status " << child.waitStatus << ": " << child.standardError;
        GTEST_SKIP() << "setup unavailable: " << child.standardError;
    }
    const pid_t writer = std::stoi(readTextFile(writerFile));
    std::string why;
    const Hold hold = holdOnceATemporaryReportIsMade(writer, folder, directory.path() / "go-writer", &why);
    if (hold != Hold::Held) {
        running.finish(std::chrono::seconds(0));
        if (hold == Hold::Untraceable) {
            GTEST_SKIP() << why;
        }
        FAIL() << why;
    }
    if (held.secondFault) {
        std::ofstream(directory.path() / "go-waiter").close();
    }
    const auto released = std::chrono::steady_clock::now();
    awaitTracedThreadEnd(running.pid(), writer, std::chrono::seconds(60));
    const ProcessOutput child = running.finish(std::chrono::seconds(10));
    const auto elapsed = std::chrono::steady_clock::now() - released;
    std::cout << "writer held to exit: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";
    ASSERT_FALSE(child.timedOut) << "the process never ended";
    EXPECT_LT(elapsed, std::chrono::seconds(40));
    expectSegmentationFaultReport(child.waitStatus, folder / "live_report.rdcrash", {"crash", "level1"},
                                  child.standardError);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldReportWriter,
                         ::testing::Values(HeldWriterCase{"--signals", true}, HeldWriterCase{"--mach", true},
                                           HeldWriterCase{"--mach", false}),
                         [](const auto& info) {
                             return std::string(info.param.mode + 2) + (info.param.secondFault ? "_second" : "");
                         });

class WithoutProc : public ::testing::TestWithParam<const char*> {};

// With a tmpfs over /proc the other threads cannot be listed, nor the executable found by /proc/self/exe: the report
// still holds the crashed thread, with its registers and its frames named from the executable.
TEST_P(WithoutProc, ReportHoldsTheCrashedThreadWithNamedFrames) {
    TemporaryDirectory directory;
    const std::string option = GetParam();
    const std::optional<std::string> status = runWithSmallVolume("/proc", 64, false, [] {}, [&] {
        const ProcessOutput child = runProgram({CRASH_HELPER_PATH, "null-write", directory.path().string(), option},
                                               "", std::chrono::seconds(30));
        return std::to_string(child.waitStatus) + " " + child.standardError;
    });
    if (!status) {
        GTEST_SKIP() << "this machine allows no private mount namespace with a tmpfs over /proc";
    }
    const std::filesystem::path path =
        directory.path() / "org.vemblark.crashreporter" / "crash-helper" / "live_report.rdcrash";
    expectSegmentationFaultReport(std::stoi(*status), path, {"crash", "level2", "level1"}, *status);
    const auto report = RDCrashReport::initWithData(readFileBytes(path));
    ASSERT_TRUE(report.ok());
    const std::vector<std::string> names = crashedThreadNames(report.value());
    EXPECT_NE(std::find(names.begin(), names.end(), "main"), names.end()) << "the executable's frames are named";
    const auto executable = std::find_if(report->images().begin(), report->images().end(), [](const auto& image) {
        return image.imageName() == std::filesystem::canonical(CRASH_HELPER_PATH).string();
    });
    EXPECT_NE(executable, report->images().end()) << "the executable is named";
}

INSTANTIATE_TEST_SUITE_P(BothModes, WithoutProc, ::testing::Values("--signals", "--mach"),
                         [](const auto& info) { return std::string(info.param + 2); });

} // namespace
