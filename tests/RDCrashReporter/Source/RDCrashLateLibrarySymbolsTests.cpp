// Frames of a library loaded after enabling are named at crash time from its file: whatever its file holds, the crash
// leaves a whole report, long before the crash path's time limit, and a table that names nothing leaves the library's
// exported functions named from its dynamic table.
#include "Support/CrashTestSupport.h"
#include "Support/ElfSymbolTableCopy.h"
#include "Support/Fuse/FuseMount.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <sys/wait.h>
#include <vector>

namespace {

// The crash helper passes through the library this many times on the way to its fault.
constexpr long libraryPasses = 29;

struct LateCrash {
    ProcessOutput child;
    // From just before the fault to the end of the process, as the child's monotonic clock and this one see it.
    std::chrono::milliseconds crashToExit;
};

// From the "crashing at N" the child printed just before its fault to `ended`; -1 ms when it printed none.
std::chrono::milliseconds crashToExitOf(const ProcessOutput& child, std::chrono::steady_clock::time_point ended) {
    const std::string marker = "crashing at ";
    const std::size_t at = child.standardOutput.find(marker);
    if (at == std::string::npos) {
        return std::chrono::milliseconds(-1);
    }
    const std::chrono::nanoseconds crashed{std::stoll(child.standardOutput.substr(at + marker.size()))};
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended.time_since_epoch() - crashed);
}

// Runs the crash helper in `mode` with `directory` as its base directory, until it ends.
LateCrash crashHelper(const std::string& mode, const std::filesystem::path& directory, const std::string& option) {
    std::vector<std::string> arguments{CRASH_HELPER_PATH, mode, directory.string()};
    if (!option.empty()) {
        arguments.push_back(option);
    }
    RunningProgram running(arguments, "");
    ProcessOutput child = running.finish(std::chrono::seconds(60));
    const auto crashToExit = crashToExitOf(child, std::chrono::steady_clock::now());
    return {std::move(child), crashToExit};
}

// Crashes the helper through a copy of the test library, loaded after enabling, whose symbol table `change` altered
// (`added` functions more, for SymbolTableChange::AddFunctions). The copy is made in `directory`/copy.
LateCrash crashThroughChangedCopy(const std::filesystem::path& directory, SymbolTableChange change,
                                  const std::string& option = "", std::size_t added = 0) {
    copyWithChangedSymbolTable(TEST_PLUGIN_PATH, directory / "copy" / "librdcrash_test_plugin.so", change, added);
    return crashHelper("late-library-copy", directory, option);
}

// The crashed thread's frame names from the fault on; none when the child left no readable report.
std::vector<std::string> crashedNames(const std::filesystem::path& directory) {
    const auto report = reportLeftIn(directory);
    if (!report.ok()) {
        return {};
    }
    const RDCrashReportThreadInfo* crashed = crashedThreadOf(report.value());
    return crashed != nullptr ? symbolNames(crashed->stackFrames()) : std::vector<std::string>{};
}

long countOf(const std::vector<std::string>& names, const std::string& name) {
    return std::count(names.begin(), names.end(), name);
}

class LargeLateLibrary : public ::testing::TestWithParam<const char*> {};

// Half a million functions in the full symbol table: every frame is named, and the process has ended well within the
// crash path's 10 s limit (the time is printed for the record).
TEST_P(LargeLateLibrary, CrashThroughItIsReportedWithEveryFrameNamedLongBeforeTheTimeLimit) {
    TemporaryDirectory directory;
    const LateCrash crash =
        crashThroughChangedCopy(directory.path(), SymbolTableChange::AddFunctions, GetParam(), 500'000);
    ASSERT_TRUE(WIFSIGNALED(crash.child.waitStatus) && WTERMSIG(crash.child.waitStatus) == SIGSEGV)
        << "status " << crash.child.waitStatus << ": " << crash.child.standardError;
    std::cout << "crash to exit through a library of 500,000 symbols (" << GetParam()
              << "): " << crash.crashToExit.count() << " ms\n";
    RecordProperty("crash_to_exit_ms", std::to_string(crash.crashToExit.count()));
    EXPECT_GE(crash.crashToExit.count(), 0);
    EXPECT_LT(crash.crashToExit, std::chrono::seconds(3));

    const std::vector<std::string> names = crashedNames(directory.path());
    ASSERT_GE(names.size(), 3U) << "no report";
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"crash", "level2", "level1"}));
    EXPECT_EQ(countOf(names, "rdcrash_test_plugin_forward"), libraryPasses) << ::testing::PrintToString(names);
    EXPECT_EQ(countOf(names, "rdcrash_test_plugin_call"), libraryPasses);
    EXPECT_EQ(countOf(names, "pass_through_late_library"), libraryPasses);
    EXPECT_EQ(countOf(names, "main"), 1);
}

INSTANTIATE_TEST_SUITE_P(BothModes, LargeLateLibrary, ::testing::Values("--signals", "--mach"),
                         [](const auto& info) { return std::string(info.param).substr(2); });

struct DamagedTableCase {
    const char* name;
    SymbolTableChange change;
};

void PrintTo(const DamagedTableCase& damaged, std::ostream* stream) {
    *stream << damaged.name;
}

class DamagedSymbolTable : public ::testing::TestWithParam<DamagedTableCase> {};

// A full symbol table that names nothing leaves the library named as its dynamic table names it: the exported
// function by its name, the static one (which only the full table names) unnamed.
TEST_P(DamagedSymbolTable, LeavesTheExportedFunctionsNamedFromTheDynamicTable) {
    TemporaryDirectory directory;
    const LateCrash crash = crashThroughChangedCopy(directory.path(), GetParam().change);
    ASSERT_TRUE(WIFSIGNALED(crash.child.waitStatus) && WTERMSIG(crash.child.waitStatus) == SIGSEGV)
        << "status " << crash.child.waitStatus << ": " << crash.child.standardError;
    const std::vector<std::string> names = crashedNames(directory.path());
    ASSERT_GE(names.size(), 3U) << "no report";
    EXPECT_EQ(countOf(names, "rdcrash_test_plugin_call"), libraryPasses) << ::testing::PrintToString(names);
    EXPECT_EQ(countOf(names, "rdcrash_test_plugin_forward"), 0);
    EXPECT_EQ(countOf(names, "pass_through_late_library"), libraryPasses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedSymbolTable,
    ::testing::Values(DamagedTableCase{"NamesBeyondStrings", SymbolTableChange::NamesBeyondStrings},
                      DamagedTableCase{"LinkedToItself", SymbolTableChange::LinkedToItself},
                      DamagedTableCase{"StringsWithoutEnd", SymbolTableChange::StringsWithoutEnd}),
    [](const auto& info) { return std::string(info.param.name); });

struct SparseFileCase {
    const char* name;
    SymbolTableChange change;
    // Whether the full table still names the static function.
    bool tableKept;
};

void PrintTo(const SparseFileCase& sparse, std::ostream* stream) {
    *stream << sparse.name;
}

class HugeSparseLateLibrary : public ::testing::TestWithParam<SparseFileCase> {};

// A file of 2 GiB, nearly all of it a hole inside the full table or inside a section of notes: the crash reads no
// more of it than its bound allows, and the report is whole, its frames named from what was read or from the
// dynamic table.
TEST_P(HugeSparseLateLibrary, CrashIsReportedWellWithinTheTimeLimit) {
    TemporaryDirectory directory;
    const LateCrash crash = crashThroughChangedCopy(directory.path(), GetParam().change);
    ASSERT_TRUE(WIFSIGNALED(crash.child.waitStatus) && WTERMSIG(crash.child.waitStatus) == SIGSEGV)
        << "status " << crash.child.waitStatus << ": " << crash.child.standardError;
    std::cout << "crash to exit through a sparse library of 2 GiB (" << GetParam().name
              << "): " << crash.crashToExit.count() << " ms\n";
    EXPECT_GE(crash.crashToExit.count(), 0);
    EXPECT_LT(crash.crashToExit, std::chrono::seconds(3));
    const std::vector<std::string> names = crashedNames(directory.path());
    ASSERT_GE(names.size(), 3U) << "no report";
    EXPECT_EQ(countOf(names, "rdcrash_test_plugin_call"), libraryPasses) << ::testing::PrintToString(names);
    EXPECT_EQ(countOf(names, "rdcrash_test_plugin_forward"), GetParam().tableKept ? libraryPasses : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HugeSparseLateLibrary,
    ::testing::Values(SparseFileCase{"TableInHole", SymbolTableChange::TableInSparseHole, false},
                      SparseFileCase{"NotesInHole", SymbolTableChange::NotesInSparseHole, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct CrowdedCase {
    const char* name;
    // The crash helper's mode, and what it needs in its base directory.
    const char* mode;
    void (*prepare)(const std::filesystem::path& directory);
    // Names the crashed thread's frames must hold, each so many times.
    std::vector<std::pair<std::string, long>> names;
    // Whether the reading deadlines leave room for the names only in an optimised reporter: the sanitizers' build
    // reads the exported tables several times slower.
    bool onlyOptimised = false;
};

void PrintTo(const CrowdedCase& crowded, std::ostream* stream) {
    *stream << crowded.name;
}

// The main thread parks in a library whose table lies in a hole of 2 GiB (reading it would spend the whole budget);
// the crash passes through a small one.
void prepareParkedMain(const std::filesystem::path& directory) {
    copyWithChangedSymbolTable(TEST_PLUGIN_PATH, directory / "copy" / "librdcrash_test_plugin.so",
                               SymbolTableChange::TableInSparseHole);
    std::filesystem::create_directories(directory / "small");
    std::filesystem::copy_file(TEST_PLUGIN_PATH, directory / "small" / "librdcrash_test_plugin.so");
}

void prepareNothing(const std::filesystem::path&) {}

const std::vector<std::pair<std::string, long>> passedThrough{{"rdcrash_test_plugin_forward", libraryPasses},
                                                              {"rdcrash_test_plugin_call", libraryPasses},
                                                              {"pass_through_late_library", libraryPasses}};

class CrowdedLateCrash : public ::testing::TestWithParam<std::tuple<CrowdedCase, const char*>> {};

// However much the other threads' frames in late libraries would take of the reading budget or of the room for
// addresses, and however many exported functions the libraries hold, the crashed thread's frames are named.
TEST_P(CrowdedLateCrash, NamesTheCrashedThreadsFrames) {
    const auto& [crowded, option] = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    if (crowded.onlyOptimised)
        GTEST_SKIP() << "the sanitizers' build of the reporter reads too slowly for these names within its deadlines; "
                        "the optimised build runs this case";
#endif
    TemporaryDirectory directory;
    crowded.prepare(directory.path());
    const LateCrash crash = crashHelper(crowded.mode, directory.path(), option);
    ASSERT_TRUE(WIFSIGNALED(crash.child.waitStatus) && WTERMSIG(crash.child.waitStatus) == SIGSEGV)
        << "status " << crash.child.waitStatus << ": " << crash.child.standardError;
    std::cout << crowded.name << " (" << option << "): crash to exit " << crash.crashToExit.count() << " ms\n";
    EXPECT_LT(crash.crashToExit, std::chrono::seconds(3));

    const std::vector<std::string> names = crashedNames(directory.path());
    ASSERT_GE(names.size(), 3U) << "no report";
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"crash", "level2", "level1"}))
        << ::testing::PrintToString(names);
    for (const auto& [name, count] : crowded.names) {
        EXPECT_EQ(countOf(names, name), count) << name << " in " << ::testing::PrintToString(names);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrowdedLateCrash,
    ::testing::Combine(
        ::testing::Values(CrowdedCase{"BesideMainParkedInHugeLibrary", "crash-beside-parked-main", prepareParkedMain,
                                      passedThrough},
                          CrowdedCase{"BesideThreadsDeepInItsLibrary", "crash-beside-deep-threads", prepareNothing,
                                      {{"crash_forward", 1}, {"crash_run", 1}}},
                          CrowdedCase{"ThroughTwentyLibrariesOfManyExports", "crash-through-exporting-libraries",
                                      prepareNothing, passedThrough, true}),
        ::testing::Values("--signals", "--mach")),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::string(std::get<1>(info.param)).substr(2);
    });

struct ServedCase {
    const char* name;
    FuseMount::Behaviour behaviour;
    int libraries;
    // The server stops answering once the libraries are loaded.
    bool stops;
};

void PrintTo(const ServedCase& served, std::ostream* stream) {
    *stream << served.name;
}

// Waits for the child to end, at most `limit`; one still held then is killed and the server made to answer again:
// a thread waiting in the kernel for the server's answer does not end by a signal alone.
ProcessOutput finishHeldChild(RunningProgram& running, FuseMount& mount, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    siginfo_t ended{};
    while (std::chrono::steady_clock::now() < deadline
           && !(waitid(P_PID, static_cast<id_t>(running.pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0
                && ended.si_pid != 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool held = ended.si_pid == 0;
    if (held) {
        kill(running.pid(), SIGKILL);
        mount.answerAgain();
    }
    ProcessOutput child = running.finish(std::nullopt);
    child.timedOut = held;
    return child;
}

// Shows `libraries` copies of the test library, lib-0.so and on, through a FUSE mount at `directory`/mount.
std::unique_ptr<FuseMount> mountLibraries(const std::filesystem::path& directory, const FuseMount::Behaviour& behaviour,
                                          int libraries) {
    const std::filesystem::path backing = directory / "backing";
    std::filesystem::create_directories(backing);
    std::filesystem::create_directories(directory / "mount");
    for (int index = 0; index < libraries; index++) {
        std::filesystem::copy_file(TEST_PLUGIN_PATH, backing / ("lib-" + std::to_string(index) + ".so"));
    }
    return std::make_unique<FuseMount>(backing, directory / "mount", behaviour);
}

// The child, held or not, has ended by SIGSEGV within 2 s of its fault.
void expectCrashedSoon(const ProcessOutput& child, const std::string& name) {
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_FALSE(child.timedOut) << "held, and killed";
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus) && WTERMSIG(child.waitStatus) == SIGSEGV)
        << "status " << child.waitStatus << ": " << child.standardError;
    const auto crashToExit = crashToExitOf(child, ended);
    ASSERT_GE(crashToExit.count(), 0) << child.standardOutput;
    std::cout << name << ": crash to exit " << crashToExit.count() << " ms\n";
    EXPECT_LT(crashToExit, std::chrono::seconds(2));
}

// Lets the child crash (`directory`/go) and waits for it: it must end by SIGSEGV within 2 s of its fault (`name` says
// which crash), leaving a report whose crashed thread's frames begin crash, level2, level1. Gives those frames' names,
// none after a failure.
std::vector<std::string> crashSoonThroughTheLevels(RunningProgram& running, FuseMount& mount,
                                                  const std::filesystem::path& directory, const std::string& name) {
    std::ofstream(directory / "go").close();
    const ProcessOutput child = finishHeldChild(running, mount, std::chrono::seconds(30));
    expectCrashedSoon(child, name);
    if (::testing::Test::HasFatalFailure()) {
        return {};
    }
    const std::vector<std::string> names = crashedNames(directory);
    if (names.size() < 3) {
        ADD_FAILURE() << "no report";
        return {};
    }
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"crash", "level2", "level1"}));
    return names;
}

class LateLibrariesOnAServedFileSystem : public ::testing::TestWithParam<std::tuple<ServedCase, const char*>> {};

// Libraries loaded late from a FUSE file system (as from a network one) whose server is slow or stops answering:
// the crash reads nothing of their files, which could hold it for good, and reports soon, their exported functions
// named from memory.
TEST_P(LateLibrariesOnAServedFileSystem, CrashIsReportedSoonWithoutWaitingOnTheServer) {
    const auto& [served, option] = GetParam();
    TemporaryDirectory directory;
    // Outlives the child, which may be held in it.
    const auto mount = mountLibraries(directory.path(), served.behaviour, served.libraries);
    if (!mount->isMounted()) {
        GTEST_SKIP() << "this machine mounts no FUSE file system: " << mount->whyNot();
    }
    RunningProgram running({CRASH_HELPER_PATH, "crash-through-mounted-libraries", directory.path().string(), option},
                           "");
    ASSERT_TRUE(running.waitForOutput("loaded", std::chrono::seconds(120)));
    if (served.stops) {
        mount->stopAnswering();
    }
    const std::vector<std::string> names =
        crashSoonThroughTheLevels(running, *mount, directory.path(), std::string(served.name) + " (" + option + ")");
    if (names.empty()) {
        return;
    }
    EXPECT_EQ(countOf(names, "rdcrash_test_plugin_call"), libraryPasses) << ::testing::PrintToString(names);
    EXPECT_EQ(countOf(names, "pass_through_late_library"), libraryPasses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateLibrariesOnAServedFileSystem,
    ::testing::Combine(::testing::Values(ServedCase{"SlowOpens", {.openDelayMs = 300}, 20, false},
                                         ServedCase{"SlowReads", {.readDelayMs = 3000}, 1, false},
                                         ServedCase{"ServerStopsAnswering", {}, 1, true}),
                       ::testing::Values("--signals", "--mach")),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::string(std::get<1>(info.param)).substr(2);
    });

class LibraryOfAStoppedServer : public ::testing::TestWithParam<const char*> {};

// A thread stands in a library loaded from a FUSE file system whose pages are no longer in memory, and the server
// stops answering: the crash on another thread reads none of those pages, which would hold it for good in the
// kernel, and reports soon. The parked thread's frames in the library may stay unnamed.
TEST_P(LibraryOfAStoppedServer, CrashBesideItIsReportedSoon) {
    TemporaryDirectory directory;
    // Outlives the child, which may be held in it.
    const auto mount = mountLibraries(directory.path(), {}, 1);
    if (!mount->isMounted()) {
        GTEST_SKIP() << "this machine mounts no FUSE file system: " << mount->whyNot();
    }
    RunningProgram running({CRASH_HELPER_PATH, "crash-beside-mounted-library", directory.path().string(), GetParam()},
                           "");
    ASSERT_TRUE(running.waitForOutput("loaded ", std::chrono::seconds(120)));
    if (!running.waitForOutput("loaded 0\n", std::chrono::milliseconds(0))) {
        std::ofstream(directory.path() / "go").close();
        GTEST_SKIP() << "the kernel kept the library's pages in memory: "
                     << running.finish(std::chrono::seconds(30)).standardOutput;
    }
    mount->stopAnswering();
    const std::vector<std::string> names = crashSoonThroughTheLevels(
        running, *mount, directory.path(), std::string("beside a library of a stopped server (") + GetParam() + ")");
    if (names.empty()) {
        return;
    }
    EXPECT_EQ(countOf(names, "main"), 1) << ::testing::PrintToString(names);
}

INSTANTIATE_TEST_SUITE_P(Modes, LibraryOfAStoppedServer, ::testing::Values("--signals", "--mach"),
                         [](const auto& info) { return std::string(info.param).substr(2); });

} // namespace
