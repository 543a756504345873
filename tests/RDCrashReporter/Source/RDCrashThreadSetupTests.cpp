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
#include <fstream>
#include <sys/wait.h>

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
