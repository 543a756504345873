// The frame walker on real stacks: a program crashes in a deep call chain that crosses libc (a qsort callback),
// and its signal handler walks the stack across the signal frame. Every return address must equal those of two
// independent unwinders, gdb and libunwind, for the program built with frame pointers and without them.

#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"
#include "Support/CrashTestSupport.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Walks = std::map<std::string, std::vector<std::uint64_t>>;

// "name 0x..." lines of the target's output file.
Walks readWalks(const std::filesystem::path& path) {
    Walks walks;
    std::istringstream lines(readTextFile(path));
    std::string name;
    std::string pc;
    while (lines >> name >> pc) {
        walks[name].push_back(std::stoull(pc, nullptr, 16));
    }
    return walks;
}

// Prints the pc of every frame gdb finds, leaving out the frames of inlined calls (they share their caller's pc).
constexpr const char* kGdbFramePcs =
    "python exec('f = gdb.newest_frame()\\nwhile f is not None:\\n"
    "    if f.type() != gdb.INLINE_FRAME: print(\"frame-pc 0x%x\" % f.pc())\\n    f = f.older()')";

std::vector<std::uint64_t> gdbPcs(const std::string& output) {
    std::vector<std::uint64_t> pcs;
    const std::regex value(R"(^frame-pc (0x[0-9a-f]+)$)");
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, value)) {
            pcs.push_back(std::stoull(match[1].str(), nullptr, 16));
        }
    }
    return pcs;
}

std::string hex(const std::vector<std::uint64_t>& pcs) {
    std::ostringstream text;
    for (const std::uint64_t pc : pcs) {
        text << std::hex << "0x" << pc << ' ';
    }
    return text.str();
}

class FrameWalkerLiveStack : public testing::TestWithParam<const char*> {};

TEST_P(FrameWalkerLiveStack, WalkEqualsGdbAndLibunwindAcrossLibcAndTheSignalFrame) {
    TemporaryDirectory directory;
    const auto output = directory / "walks";
    const ProcessOutput gdb = runProgram(
        {"gdb", "-batch", "-nx", "-ex", "set debuginfod enabled off", "-ex", "handle SIGSEGV nostop noprint pass",
         "-ex", "break debugger_stop", "-ex", "run", "-ex", kGdbFramePcs, "--args", GetParam(),
         output.string()},
        "");
    ASSERT_EQ(gdb.exitCode, 0) << gdb.standardError;
    const Walks walks = readWalks(output);
    const std::vector<std::uint64_t> ours = walks.count("ours") ? walks.at("ours") : std::vector<std::uint64_t>{};
    const std::vector<std::uint64_t> context =
        walks.count("context") ? walks.at("context") : std::vector<std::uint64_t>{};
    const std::vector<std::uint64_t> libunwind =
        walks.count("libunwind") ? walks.at("libunwind") : std::vector<std::uint64_t>{};
    const std::vector<std::uint64_t> debugger = gdbPcs(gdb.standardOutput);

    // main, 13 levels of descent, the sort, qsort's own frames, the callback, the signal frame and the handler.
    ASSERT_GE(ours.size(), 20U) << hex(ours);
    // Each walk starts in stop_here; from its caller on they must agree. gdb starts one frame deeper, in
    // debugger_stop, and stops at main.
    ASSERT_EQ(libunwind.size(), ours.size()) << "ours " << hex(ours) << "\nlibunwind " << hex(libunwind);
    EXPECT_TRUE(std::equal(ours.begin() + 1, ours.end(), libunwind.begin() + 1))
        << "ours " << hex(ours) << "\nlibunwind " << hex(libunwind);
    ASSERT_GE(debugger.size(), 20U) << gdb.standardOutput;
    ASSERT_LE(debugger.size() - 1, ours.size()) << "gdb " << hex(debugger) << "\nours " << hex(ours);
    EXPECT_TRUE(std::equal(debugger.begin() + 2, debugger.end(), ours.begin() + 1))
        << "gdb " << hex(debugger) << "\nours " << hex(ours);

    // The walk from the signal's machine context is the walk across the signal frame from the crash on.
    ASSERT_FALSE(context.empty());
    const auto crash = std::find(ours.begin(), ours.end(), context.front());
    ASSERT_NE(crash, ours.end()) << "context " << hex(context) << "\nours " << hex(ours);
    EXPECT_TRUE(std::equal(crash, ours.end(), context.begin(), context.end()))
        << "context " << hex(context) << "\nours " << hex(ours);
}

TEST_P(FrameWalkerLiveStack, WalkOfAnotherThreadBlockedInAReadFromItsStoppedRegistersEqualsGdb) {
    TemporaryDirectory directory;
    const auto output = directory / "walks";
    const std::string stopSignal = "SIG" + std::to_string(rdcrash_thread_suspension_signal());
    const ProcessOutput gdb = runProgram(
        {"gdb", "-batch", "-nx", "-ex", "set debuginfod enabled off", "-ex",
         "handle " + stopSignal + " nostop noprint pass", "-ex", "break debugger_stop", "-ex", "run", "-ex",
         "python [t.switch() for t in gdb.selected_inferior().threads() "
         "if t.ptid[1] == int(gdb.parse_and_eval('(int)blocked_thread_id'))]",
         "-ex", kGdbFramePcs, "--args", GetParam(), output.string(), "--blocked-thread"},
        "");
    ASSERT_EQ(gdb.exitCode, 0) << gdb.standardError;
    const Walks walks = readWalks(output);
    const std::vector<std::uint64_t> ours = walks.count("blocked") ? walks.at("blocked") : std::vector<std::uint64_t>{};
    const std::vector<std::uint64_t> debugger = gdbPcs(gdb.standardOutput);

    // The read, six levels of block_in_read, the thread's start.
    ASSERT_GE(ours.size(), 8U) << hex(ours) << "\n" << gdb.standardOutput << gdb.standardError;
    ASSERT_GE(debugger.size(), 8U) << gdb.standardOutput;
    // Frame 0 is the system call the stop interrupted; the kernel restarts it by stepping back over its two-byte
    // instruction, where gdb shows the thread waiting after it.
    EXPECT_LE(debugger.front() - ours.front(), 2U) << "gdb " << hex(debugger) << "\nours " << hex(ours);
    EXPECT_EQ(std::vector<std::uint64_t>(ours.begin() + 1, ours.end()),
              std::vector<std::uint64_t>(debugger.begin() + 1, debugger.end()))
        << "gdb " << hex(debugger) << "\nours " << hex(ours);
}

INSTANTIATE_TEST_SUITE_P(FramePointers, FrameWalkerLiveStack, testing::Values(UNWIND_TARGET_KEEP, UNWIND_TARGET_OMIT),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return info.index == 0 ? std::string("Kept") : std::string("Omitted");
                         });

} // namespace
