// Real crashes in a child process that enabled the reporter: the child must die by the original signal and leave
// a report that protoc, the reader and the formatter accept, whose crashed stack matches gdb's backtrace.
#include "RDCrashReporter/Source/Formatter/RDCrashReportTextFormatter.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"
#include "Support/ChildProgram.h"
#include "Support/CrashTestSupport.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace {

enum class Stack {
    // crash <- level2 <- level1 <- main
    Main,
    // crash <- level2 <- level1 on a thread
    Thread,
    // the recursion of a stack overflow
    Overflow,
};

enum class Address { Zero, NonZero };

struct CrashCase {
    const char* mode;
    int signal;
    const char* signalName;
    const char* code;
    Address address;
    Stack stack;
};

void PrintTo(const CrashCase& crashCase, std::ostream* stream) {
    *stream << crashCase.mode;
}

const CrashCase crashCases[] = {
    {"null-write", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", Address::Zero, Stack::Main},
    {"read-only-write", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", Address::NonZero, Stack::Main},
    {"bus", SIGBUS, "SIGBUS", "BUS_ADRERR", Address::NonZero, Stack::Main},
    {"ud2", SIGILL, "SIGILL", "ILL_ILLOPN", Address::NonZero, Stack::Main},
    {"divide-by-zero", SIGFPE, "SIGFPE", "FPE_INTDIV", Address::NonZero, Stack::Main},
    {"float-divide-by-zero", SIGFPE, "SIGFPE", "FPE_FLTDIV", Address::NonZero, Stack::Main},
    // int3 is reported by the kernel as SI_KERNEL; abort() sends SI_TKILL, whose si_addr is no address.
    {"int3", SIGTRAP, "SIGTRAP", "#128", Address::Zero, Stack::Main},
    {"abort", SIGABRT, "SIGABRT", "#-6", Address::Zero, Stack::Main},
    {"uncaught-exception", SIGABRT, "SIGABRT", "#-6", Address::Zero, Stack::Main},
    // A thread stack overflows into its guard page (SEGV_ACCERR); the main stack into unmapped space.
    {"overflow-main", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", Address::NonZero, Stack::Overflow},
    {"overflow-worker-before", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", Address::NonZero, Stack::Overflow},
    {"overflow-thread-after", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", Address::NonZero, Stack::Overflow},
    // Threads started after enabling that nobody prepared: a plain std::thread and a plain pthread.
    {"overflow-std-thread", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", Address::NonZero, Stack::Overflow},
    {"overflow-pthread", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", Address::NonZero, Stack::Overflow},
    {"two-threads", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", Address::Zero, Stack::Thread},
    // A sandbox that refuses process_vm_readv, entered before the reporter is enabled or after.
    {"sandboxed-before-enabling", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", Address::Zero, Stack::Main},
    {"sandboxed-after-enabling", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", Address::Zero, Stack::Main},
};

// The helper's status when it cannot make the sandbox (or the mount namespace) a case asks for.
constexpr int sandboxUnavailable = 4;

// The names from `crash` on, as far as `main` (or the end).
std::vector<std::string> fromCrashToMain(const std::vector<std::string>& names) {
    auto first = std::find(names.begin(), names.end(), "crash");
    auto last = std::find(first, names.end(), "main");
    return {first, last == names.end() ? last : last + 1};
}

// What gdb sees when the fault stops the child: the first frames' pcs (frame 0 the faulting instruction, then
// return addresses; not the frames gdb makes up from debug information for inlined and tail calls, which have none
// on the stack) and the general registers; then the child goes on into the reporter and leaves its report.
struct GdbFault {
    std::vector<std::uint64_t> pcs;
    std::map<std::string, std::uint64_t> registers;
    std::string output;
};

constexpr int comparedFrames = 24;

GdbFault faultUnderGdb(const std::string& mode, const std::filesystem::path& directory, const std::string& option) {
    const auto script = directory / "fault.gdb";
    std::ofstream(script) << "set pagination off\n"
                             "handle SIG" << SIGRTMIN + 3 << " nostop noprint pass\n"
                             "run\n"
                             "python\n"
                             "frame = gdb.newest_frame()\n"
                             "listed = 0\n"
                             "while frame is not None and listed < " << comparedFrames << ":\n"
                             "    if frame.type() not in (gdb.INLINE_FRAME, gdb.TAILCALL_FRAME):\n"
                             "        print('FRAME 0x%x' % frame.pc())\n"
                             "        listed += 1\n"
                             "    frame = frame.older()\n"
                             "end\n"
                             "info registers rip rsp rbp rax rbx rcx rdx rsi rdi r8 r9 r10 r11 r12 r13 r14 r15\n"
                             "continue\n";
    std::vector<std::string> arguments{"gdb", "-nx", "-batch", "-x", script.string(), "--args", CRASH_HELPER_PATH,
                                       mode, directory.string()};
    if (!option.empty()) {
        arguments.push_back(option);
    }
    GdbFault fault;
    fault.output = runProgram(arguments, "").standardOutput;
    std::istringstream lines(fault.output);
    const std::regex frameLine(R"(^FRAME 0x([0-9a-f]+))");
    const std::regex registerLine(R"(^(r\w+)\s+0x([0-9a-f]+))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, frameLine)) {
            fault.pcs.push_back(std::stoull(match[1], nullptr, 16));
        } else if (std::regex_search(line, match, registerLine)) {
            fault.registers[match[1]] = std::stoull(match[2], nullptr, 16);
        }
    }
    return fault;
}

// The report the child left under gdb: its crashed thread starts at the faulting instruction, with the fault's
// registers, and its frames are gdb's, pc for pc.
void expectReportMatchesGdb(const std::string& mode, const std::string& option) {
    TemporaryDirectory directory;
    const GdbFault fault = faultUnderGdb(mode, directory.path(), option);
    ASSERT_FALSE(fault.pcs.empty()) << fault.output;
    ASSERT_EQ(fault.registers.size(), 17U) << fault.output;
    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok()) << fault.output;
    const RDCrashReportThreadInfo* crashed = crashedThreadOf(report.value());
    ASSERT_NE(crashed, nullptr);
    std::vector<std::uint64_t> walked;
    for (const auto& frame : crashed->stackFrames()) {
        if (walked.size() < fault.pcs.size()) {
            walked.push_back(frame.instructionPointer());
        }
    }
    EXPECT_EQ(walked, fault.pcs) << fault.output;
    std::map<std::string, std::uint64_t> registers;
    for (const auto& entry : crashed->registers()) {
        if (fault.registers.contains(entry.registerName())) {
            registers[entry.registerName()] = entry.registerValue();
        }
    }
    EXPECT_EQ(registers, fault.registers);
}

std::string fullBuildIdOf(const std::string& path) {
    const ProcessOutput readelf = runProgram({"readelf", "-n", path}, "");
    std::smatch match;
    std::regex_search(readelf.standardOutput, match, std::regex(R"(Build ID: ([0-9a-f]+))"));
    return match.size() > 1 ? match[1].str() : "";
}

// As a report gives it: its first 16 bytes.
std::string buildIdOf(const std::string& path) {
    return fullBuildIdOf(path).substr(0, 32);
}

class CrashMatrix : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashMatrix, ChildDiesByItsSignalAndLeavesAReportThatMatchesTheFault) {
    const CrashCase& crashCase = GetParam();
    TemporaryDirectory directory;
    const ProcessOutput child = runProgram({CRASH_HELPER_PATH, crashCase.mode, directory.path().string()}, "");
    if (child.exitCode == sandboxUnavailable) {
        GTEST_SKIP() << child.standardError;
    }
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus)) << "status " << child.waitStatus << ": " << child.standardError;
    EXPECT_EQ(WTERMSIG(child.waitStatus), crashCase.signal);

    const auto reportPath = directory / "org.vemblark.crashreporter" / "crash-helper" / "live_report.rdcrash";
    const std::vector<std::uint8_t> bytes = readFileBytes(reportPath);
    ASSERT_GT(bytes.size(), 8U) << "no report at " << reportPath;
    const ProcessOutput decoded =
        runProtocOnReportSchema({"--decode=rdcrash.CrashReport"}, std::string(bytes.begin() + 8, bytes.end()));
    EXPECT_EQ(decoded.exitCode, 0) << decoded.standardError;
    const auto report = RDCrashReport::initWithData(bytes);
    ASSERT_TRUE(report.ok()) << report.error().localizedDescription().value_or("");
    EXPECT_FALSE(RDCrashReportTextFormatter::stringValueForCrashReport(report.value(), RDCrashReportTextFormatStandard)
                     .empty());

    const RDCrashReportSignalInfo& signal = report->signalInfo();
    EXPECT_EQ(signal.name(), crashCase.signalName);
    EXPECT_EQ(signal.code(), crashCase.code);
    EXPECT_EQ(signal.address() != 0, crashCase.address == Address::NonZero) << signal.address();

    const auto crashed = std::find_if(report->threads().begin(), report->threads().end(),
                                      [](const RDCrashReportThreadInfo& thread) { return thread.crashed(); });
    ASSERT_NE(crashed, report->threads().end());
    EXPECT_FALSE(crashed->registers().empty());
    EXPECT_GE(report->threads().size(), 2U) << "the other threads belong in the report";
    const std::vector<std::string> names = symbolNames(crashed->stackFrames());
    if (crashCase.stack == Stack::Overflow) {
        EXPECT_FALSE(names.empty());
        EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](const auto& name) { return name == "overflow"; }))
            << "a walk of 512 frames stays inside the recursion";
    } else {
        const std::vector<std::string> walked = fromCrashToMain(names);
        const std::vector<std::string> expected =
            crashCase.stack == Stack::Main ? std::vector<std::string>{"crash", "level2", "level1", "main"}
                                           : std::vector<std::string>{"crash", "level2", "level1"};
        ASSERT_GE(walked.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(walked.begin(), walked.begin() + expected.size()), expected);
    }

    const auto executable = std::find_if(report->images().begin(), report->images().end(), [](const auto& image) {
        return image.imageName() == std::filesystem::canonical(CRASH_HELPER_PATH).string();
    });
    ASSERT_NE(executable, report->images().end());
    EXPECT_EQ(executable->imageUUID().value_or(""), buildIdOf(CRASH_HELPER_PATH));

    // One crashing thread, so that gdb stops at the same fault the report describes.
    if (crashCase.stack != Stack::Thread && std::string(crashCase.mode) != "int3") {
        expectReportMatchesGdb(crashCase.mode, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashMatrix, ::testing::ValuesIn(crashCases),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

struct MachCrashCase {
    const char* mode;
    int signal;
    const char* signalName;
    // The kernel's code, as the signal mode reports it.
    const char* code;
    // The exception and its first code; 0 when the crash is no exception (abort reaches the SIGABRT handler).
    std::uint64_t exceptionType;
    std::uint64_t firstCode;
};

void PrintTo(const MachCrashCase& crashCase, std::ostream* stream) {
    *stream << crashCase.mode;
}

const MachCrashCase machCrashCases[] = {
    {"null-write", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", 1, 1},     // EXC_BAD_ACCESS, KERN_INVALID_ADDRESS
    {"read-only-write", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", 1, 2}, // EXC_BAD_ACCESS, KERN_PROTECTION_FAILURE
    {"bus", SIGBUS, "SIGBUS", "BUS_ADRERR", 1, 10},               // EXC_BAD_ACCESS, KERN_MEMORY_ERROR
    {"ud2", SIGILL, "SIGILL", "ILL_ILLOPN", 2, 1},                // EXC_BAD_INSTRUCTION, EXC_I386_INVOP
    {"divide-by-zero", SIGFPE, "SIGFPE", "FPE_INTDIV", 3, 1},     // EXC_ARITHMETIC, EXC_I386_DIV
    {"float-divide-by-zero", SIGFPE, "SIGFPE", "FPE_FLTDIV", 3, 5}, // EXC_ARITHMETIC, EXC_I386_EXTERR
    {"int3", SIGTRAP, "SIGTRAP", "#128", 6, 2},             // EXC_BREAKPOINT, EXC_I386_BPT
    {"two-threads", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", 1, 1},
    {"overflow-main", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", 1, 1},
    {"overflow-worker-before", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", 1, 2},
    {"overflow-thread-after", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", 1, 2},
    {"overflow-std-thread", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", 1, 2},
    {"overflow-pthread", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", 1, 2},
    // The server thread reads the faulting thread's stack in a sandbox that refuses process_vm_readv.
    {"sandboxed-after-enabling", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", 1, 1},
    {"abort", SIGABRT, "SIGABRT", "#-6", 0, 0},
    {"uncaught-exception", SIGABRT, "SIGABRT", "#-6", 0, 0},
};

class MachCrashMatrix : public ::testing::TestWithParam<MachCrashCase> {};

TEST_P(MachCrashMatrix, FaultIsForwardedToTheEarlierHandlerReportedWithItsExceptionAndEndsByItsSignal) {
    const MachCrashCase& crashCase = GetParam();
    TemporaryDirectory directory;
    const ProcessOutput child =
        runProgram({CRASH_HELPER_PATH, crashCase.mode, directory.path().string(), "--mach"}, "");
    if (child.exitCode == sandboxUnavailable) {
        GTEST_SKIP() << child.standardError;
    }
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus)) << "status " << child.waitStatus << ": " << child.standardError;
    EXPECT_EQ(WTERMSIG(child.waitStatus), crashCase.signal);

    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok()) << report.error().localizedDescription().value_or("");
    EXPECT_EQ(report->signalInfo().name(), crashCase.signalName);
    EXPECT_EQ(report->signalInfo().code(), crashCase.code);
    const auto crashed = std::find_if(report->threads().begin(), report->threads().end(),
                                      [](const RDCrashReportThreadInfo& thread) { return thread.crashed(); });
    ASSERT_NE(crashed, report->threads().end());
    EXPECT_FALSE(crashed->registers().empty());
    const std::vector<std::string> names = symbolNames(crashed->stackFrames());
    if (std::string(crashCase.mode).starts_with("overflow")) {
        // From the faulting instruction on, the stack is the recursion.
        EXPECT_FALSE(names.empty());
        EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](const auto& name) { return name == "overflow"; }));
    } else {
        const std::vector<std::string> walked = fromCrashToMain(names);
        ASSERT_GE(walked.size(), 3U);
        EXPECT_EQ(std::vector<std::string>(walked.begin(), walked.begin() + 3),
                  (std::vector<std::string>{"crash", "level2", "level1"}));
    }
    if (std::string(crashCase.mode) != "two-threads" && std::string(crashCase.mode) != "int3") {
        expectReportMatchesGdb(crashCase.mode, "--mach");
    }
    if (crashCase.exceptionType == 0) {
        EXPECT_FALSE(report->machExceptionInfo());
        EXPECT_EQ(child.standardOutput, "");
        return;
    }
    ASSERT_TRUE(report->machExceptionInfo());
    EXPECT_EQ(report->machExceptionInfo()->type(), crashCase.exceptionType);
    ASSERT_EQ(report->machExceptionInfo()->codes().size(), 2U);
    EXPECT_EQ(report->machExceptionInfo()->codes()[0], crashCase.firstCode);
    // Each faulting thread's exception is forwarded (two-threads may fault twice before the process ends).
    const std::string forwarded =
        "earlier " + std::to_string(crashCase.exceptionType) + " " + std::to_string(crashCase.firstCode) + "\n";
    EXPECT_EQ(child.standardOutput.rfind(forwarded, 0), 0U) << child.standardOutput;
}

INSTANTIATE_TEST_SUITE_P(Faults, MachCrashMatrix, ::testing::ValuesIn(machCrashCases),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// In Mach mode an abort is reported through the signal handler and a fault through the exception server: a fault on
// another thread while the abort's report is being finished waits for the abort to end the process, instead of
// writing a report of its own over the abort's and ending the process first.
TEST(MachCrashPath, AFaultWhileAnAbortIsReportedLeavesTheAbortsReportAndEnd) {
    TemporaryDirectory directory;
    const ProcessOutput child =
        runProgram({CRASH_HELPER_PATH, "abort-while-another-faults", directory.path().string(), "--mach"}, "");
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus)) << "status " << child.waitStatus << ": " << child.standardError;
    EXPECT_EQ(WTERMSIG(child.waitStatus), SIGABRT);
    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok()) << report.error().localizedDescription().value_or("");
    EXPECT_EQ(report->signalInfo().name(), "SIGABRT");
    EXPECT_FALSE(report->machExceptionInfo());
}

// A thread that would end the process as soon as the crash let it go on (here it sleeps, and would run ahead of the
// crashing thread once woken) never runs again: the process ends by the crash's signal, with the report whole in the
// file.
class ThreadEndingTheProcess : public ::testing::TestWithParam<const char*> {};

TEST_P(ThreadEndingTheProcess, StaysStoppedWhileTheProcessEndsByTheSignalWithTheReportWhole) {
    TemporaryDirectory directory;
    const ProcessOutput child =
        runProgram({CRASH_HELPER_PATH, "exit-when-resumed", directory.path().string(), GetParam()}, "");
    if (child.exitCode == sandboxUnavailable) {
        GTEST_SKIP() << child.standardError;
    }
    EXPECT_TRUE(WIFSIGNALED(child.waitStatus) && WTERMSIG(child.waitStatus) == SIGSEGV)
        << "status " << child.waitStatus;
    const std::vector<std::uint8_t> bytes =
        readFileBytes(directory / "org.vemblark.crashreporter" / "crash-helper" / "live_report.rdcrash");
    ASSERT_GT(bytes.size(), 8U) << "status " << child.waitStatus;
    const ProcessOutput decoded =
        runProtocOnReportSchema({"--decode=rdcrash.CrashReport"}, std::string(bytes.begin() + 8, bytes.end()));
    EXPECT_EQ(decoded.exitCode, 0) << "status " << child.waitStatus << ", " << bytes.size() << " bytes: "
                                   << decoded.standardError;
    const auto report = RDCrashReport::initWithData(bytes);
    ASSERT_TRUE(report.ok()) << report.error().localizedDescription().value_or("");
    EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
}

INSTANTIATE_TEST_SUITE_P(BothModes, ThreadEndingTheProcess, ::testing::Values("--signals", "--mach"),
                         [](const auto& info) { return std::string(info.param + 2); });

class EarlierSignalHandler : public ::testing::TestWithParam<const char*> {};

TEST_P(EarlierSignalHandler, IsCalledOnceAfterTheReportAndTheProcessStillEndsByTheSignal) {
    TemporaryDirectory directory;
    const ProcessOutput child = runProgram(
        {CRASH_HELPER_PATH, "null-write", directory.path().string(), GetParam(), "--earlier-signal-handler"}, "");
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus)) << "status " << child.waitStatus << ": " << child.standardError;
    EXPECT_EQ(WTERMSIG(child.waitStatus), SIGSEGV);
    std::istringstream lines(child.standardOutput);
    int calls = 0;
    for (std::string line; std::getline(lines, line);) {
        calls += line == "earlier signal 11" ? 1 : 0;
    }
    EXPECT_EQ(calls, 1) << child.standardOutput;
    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok()) << child.standardError;
    ASSERT_NE(crashedThreadOf(report.value()), nullptr);
    EXPECT_EQ(fromCrashToMain(symbolNames(crashedThreadOf(report.value())->stackFrames())),
              (std::vector<std::string>{"crash", "level2", "level1", "main"}));
}

// Signal mode, and Mach mode (where the fault reaches the earlier handler after the exception server).
INSTANTIATE_TEST_SUITE_P(BothModes, EarlierSignalHandler, ::testing::Values("--signals", "--mach"),
                         [](const auto& info) { return std::string(info.param + 2); });

struct CrashMessageCase {
    const char* mode;
    const char* option;
    // Part of the message the C library printed and left for the crash handler.
    const char* message;
};

void PrintTo(const CrashMessageCase& crashCase, std::ostream* stream) {
    *stream << crashCase.mode << " " << crashCase.option;
}

class CrashMessage : public ::testing::TestWithParam<CrashMessageCase> {};

TEST_P(CrashMessage, TheCLibrarysAbortMessageIsTheSignalsCrashMessage) {
    TemporaryDirectory directory;
    const ProcessOutput child =
        runProgram({CRASH_HELPER_PATH, GetParam().mode, directory.path().string(), GetParam().option}, "");
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus)) << child.standardError;
    EXPECT_EQ(WTERMSIG(child.waitStatus), SIGABRT);
    const auto report = RDCrashReport::initWithData(
        readFileBytes(directory / "org.vemblark.crashreporter" / "crash-helper" / "live_report.rdcrash"));
    ASSERT_TRUE(report.ok()) << child.standardError;
    const std::optional<std::string>& message = report->signalInfo().crashInfoMessage();
    ASSERT_TRUE(message) << child.standardError;
    EXPECT_NE(message->find(GetParam().message), std::string::npos) << *message;
    // Word for word what the C library printed on standard error.
    EXPECT_NE(child.standardError.find(*message), std::string::npos) << *message;
}

INSTANTIATE_TEST_SUITE_P(
    BothModes, CrashMessage,
    ::testing::Values(CrashMessageCase{"assert", "--signals", "Assertion `mode == \"never\"' failed."},
                      CrashMessageCase{"assert", "--mach", "Assertion `mode == \"never\"' failed."},
                      CrashMessageCase{"fortify-abort", "--signals", "*** buffer overflow detected ***: terminated"},
                      CrashMessageCase{"fortify-abort", "--mach", "*** buffer overflow detected ***: terminated"}),
    [](const auto& info) {
        std::string name = std::string(info.param.mode) + info.param.option;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST(CrashMessage, AFaultOtherThanAbortCarriesNone) {
    TemporaryDirectory directory;
    runProgram({CRASH_HELPER_PATH, "null-write", directory.path().string()}, "");
    const auto report = RDCrashReport::initWithData(
        readFileBytes(directory / "org.vemblark.crashreporter" / "crash-helper" / "live_report.rdcrash"));
    ASSERT_TRUE(report.ok());
    EXPECT_FALSE(report->signalInfo().crashInfoMessage());
}

// Where the process may read its own memory in no fault-proof way, enabling says once that reports will hold no
// stacks and no images; the crash still ends by its signal.
TEST(Sandbox, EnablingSaysOnceWhenNoReadOfTheOwnMemoryIsLeft) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime tests memory through pipes, which this sandbox refuses";
#endif
    TemporaryDirectory directory;
    const ProcessOutput child =
        runProgram({CRASH_HELPER_PATH, "sandboxed-without-pipes", directory.path().string()}, "");
    if (child.exitCode == sandboxUnavailable) {
        GTEST_SKIP() << child.standardError;
    }
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus)) << "status " << child.waitStatus << ": " << child.standardError;
    EXPECT_EQ(WTERMSIG(child.waitStatus), SIGSEGV);
    const std::string warning = "[RDCrashReporter] This process may not read its own memory";
    const std::size_t first = child.standardError.find(warning);
    ASSERT_NE(first, std::string::npos) << child.standardError;
    EXPECT_EQ(child.standardError.find(warning, first + 1), std::string::npos) << child.standardError;
}

TEST(UncaughtException, ReportCarriesTheDemangledTypeTheReasonAndTheThrowSite) {
    TemporaryDirectory directory;
    runProgram({CRASH_HELPER_PATH, "uncaught-exception", directory.path().string()}, "");
    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok());
    ASSERT_TRUE(report->exceptionInfo());
    EXPECT_EQ(report->exceptionInfo()->exceptionName(), "std::runtime_error");
    EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "the helper gave up");
    ASSERT_TRUE(report->exceptionInfo()->stackFrames());
    const std::vector<std::string> names = fromCrashToMain(symbolNames(*report->exceptionInfo()->stackFrames()));
    EXPECT_EQ(names, (std::vector<std::string>{"crash", "level2", "level1", "main"}));
}

// The function names of gdb's backtrace of the fault, where gdb prints a plain name; `setup` holds gdb commands run
// before it reads the program.
std::vector<std::string> gdbNames(const std::string& mode, const std::filesystem::path& directory,
                                  const std::vector<std::string>& setup = {}) {
    std::vector<std::string> arguments{"gdb", "-nx", "-batch"};
    for (const std::string& command : setup) {
        arguments.insert(arguments.end(), {"-iex", command});
    }
    arguments.insert(arguments.end(),
                     {"-ex", "run", "-ex", "bt", "--args", CRASH_HELPER_PATH, mode, directory.string(), "--no-reporter"});
    const ProcessOutput gdb = runProgram(arguments, "");
    std::vector<std::string> names;
    const std::regex frameLine(R"(^#\d+\s+(?:0x[0-9a-f]+ in )?([A-Za-z_][\w:]*) \()");
    std::istringstream lines(gdb.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, frameLine)) {
            names.push_back(match[1]);
        }
    }
    return names;
}

std::vector<std::string> from(const std::vector<std::string>& names, const std::string& first) {
    return {std::find(names.begin(), names.end(), first), names.end()};
}

// Frames are named as gdb names them, by the function that holds each address:
// - a call that is the last instruction of its function returns to the next function's first byte, and the frame
//   is still named after the caller;
// - a thread's stack ends in the C library's thread start, named from its full symbol table.
TEST(CrashNames, FramesAreNamedAsGdbNamesThem) {
    struct Case {
        const char* mode;
        const char* first;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"abort-at-end", "abort_at_end", {"abort_at_end", "crash", "level2", "level1", "main"}},
        {"thread-null-write", "crash", {"crash", "level2", "level1"}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mode);
        TemporaryDirectory directory;
        runProgram({CRASH_HELPER_PATH, testCase.mode, directory.path().string()}, "");
        const auto report = reportLeftIn(directory.path());
        ASSERT_TRUE(report.ok());
        const RDCrashReportThreadInfo* crashed = crashedThreadOf(report.value());
        ASSERT_NE(crashed, nullptr);
        const std::vector<std::string> all = symbolNames(crashed->stackFrames());
        const std::vector<std::string> names = from(all, testCase.first);
        const std::vector<std::string> gdb = from(gdbNames(testCase.mode, directory.path()), testCase.first);
        if (names.size() < testCase.expected.size()) {
            ADD_FAILURE() << ::testing::PrintToString(all);
            continue;
        }
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + testCase.expected.size()), testCase.expected);
        if (testCase.expected.back() == "main") {
            EXPECT_EQ(std::vector<std::string>(names.begin(), std::find(names.begin(), names.end(), "main") + 1), gdb);
        } else if (gdb.empty() || gdb.back() != "clone3") {
            std::cout << "gdb names no thread start here (the C library's debug file, package libc6-dbg, is missing): "
                      << ::testing::PrintToString(gdb) << "\n";
        } else {
            ASSERT_GE(names.size(), 2U);
            EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
                      (std::vector<std::string>{"start_thread", "clone3"}));
        }
    }
}

struct LateLibraryCase {
    const char* mode;
    const char* option;
};

void PrintTo(const LateLibraryCase& lateLibrary, std::ostream* stream) {
    *stream << lateLibrary.mode << (lateLibrary.option[0] != 0 ? " " : "") << lateLibrary.option;
}

class LateLibrary : public ::testing::TestWithParam<LateLibraryCase> {};

// Where the helper finds the stripped copy of the test library and its detached debug file, by build identifier.
void prepareStrippedLibraryWithDebugFile(const std::filesystem::path& directory) {
    const std::string buildId = fullBuildIdOf(TEST_PLUGIN_PATH);
    ASSERT_GT(buildId.size(), 2U);
    const auto debugFile =
        directory / "debug-root" / ".build-id" / buildId.substr(0, 2) / (buildId.substr(2) + ".debug");
    std::filesystem::create_directories(directory / "stripped");
    std::filesystem::create_directories(debugFile.parent_path());
    ASSERT_EQ(runProgram({"objcopy", "--strip-all", TEST_PLUGIN_PATH,
                          (directory / "stripped" / "librdcrash_test_plugin.so").string()}, "").exitCode, 0);
    ASSERT_EQ(runProgram({"objcopy", "--only-keep-debug", TEST_PLUGIN_PATH, debugFile.string()}, "").exitCode, 0);
}

// A library loaded after enabling is in the report's images, and its frames are walked and named as gdb walks and
// names them (the library keeps no frame pointers), its static function too: from the full symbol table of its file,
// or of its detached debug file when the file was stripped of it. A library unloaded after enabling is not listed.
TEST_P(LateLibrary, IsListedWalkedAndNamedFromItsFullSymbolTableAndUnloadedOnesAreGone) {
    const LateLibraryCase& lateLibrary = GetParam();
    TemporaryDirectory directory;
    std::vector<std::string> gdbSetup;
    if (std::string(lateLibrary.mode) == "late-stripped-library") {
        prepareStrippedLibraryWithDebugFile(directory.path());
        gdbSetup.push_back("set debug-file-directory " + (directory.path() / "debug-root").string());
    }
    std::vector<std::string> arguments{CRASH_HELPER_PATH, lateLibrary.mode, directory.path().string()};
    if (lateLibrary.option[0] != 0) {
        arguments.push_back(lateLibrary.option);
    }
    const ProcessOutput child = runProgram(arguments, "");
    if (child.exitCode == sandboxUnavailable) {
        GTEST_SKIP() << child.standardError;
    }
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus)) << "status " << child.waitStatus << ": " << child.standardError;
    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok());
    std::vector<std::string> images;
    for (const auto& image : report->images()) {
        images.push_back(std::filesystem::path(image.imageName()).filename().string());
    }
    EXPECT_EQ(std::count(images.begin(), images.end(), "librdcrash_test_plugin.so"), 1)
        << ::testing::PrintToString(images);
    EXPECT_EQ(std::count(images.begin(), images.end(), "libz.so.1"), 0)
        << ::testing::PrintToString(images);

    const RDCrashReportThreadInfo* crashed = crashedThreadOf(report.value());
    ASSERT_NE(crashed, nullptr);
    const std::vector<std::string> names = fromCrashToMain(symbolNames(crashed->stackFrames()));
    EXPECT_EQ(names, (std::vector<std::string>{"crash", "level2", "level1", "rdcrash_test_plugin_forward",
                                               "rdcrash_test_plugin_call", "main"}));
    EXPECT_EQ(names, fromCrashToMain(gdbNames(lateLibrary.mode, directory.path(), gdbSetup)));
}

INSTANTIATE_TEST_SUITE_P(CrashImages, LateLibrary,
                         ::testing::Values(LateLibraryCase{"late-library", ""},
                                           LateLibraryCase{"late-library", "--mach"},
                                           LateLibraryCase{"late-stripped-library", ""},
                                           LateLibraryCase{"late-stripped-library", "--mach"}));

// Every library loaded after enabling is listed, however many: here 300, and one more in a namespace of its own
// (dlmopen), which the crash goes through.
TEST(CrashImages, HundredsOfLibrariesLoadedAfterEnablingAreAllListedThoseOfOtherNamespacesToo) {
    TemporaryDirectory directory;
    const ProcessOutput child = runProgram({CRASH_HELPER_PATH, "many-late-libraries", directory.path().string()}, "");
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus)) << "status " << child.waitStatus << ": " << child.standardError;
    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok());
    std::set<std::string> copies;
    for (const auto& image : report->images()) {
        const std::string name = std::filesystem::path(image.imageName()).filename().string();
        if (name.starts_with("librdcrash_test_plugin_")) {
            copies.insert(name);
        }
    }
    EXPECT_EQ(copies.size(), 301U);
    EXPECT_TRUE(copies.contains("librdcrash_test_plugin_299.so"));
    EXPECT_TRUE(copies.contains("librdcrash_test_plugin_namespace.so"));
    const RDCrashReportThreadInfo* crashed = crashedThreadOf(report.value());
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(fromCrashToMain(symbolNames(crashed->stackFrames())),
              (std::vector<std::string>{"crash", "level2", "level1", "rdcrash_test_plugin_forward",
                                         "rdcrash_test_plugin_call", "main"}));
}

struct ForkedChildCase {
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const ForkedChildCase& forkedChild, std::ostream* stream) {
    *stream << forkedChild.name;
}

class ForkedChild : public ::testing::TestWithParam<ForkedChildCase> {};

// A child forked without exec after enabling crashes once its parent has ended: its report is whole, its images
// (a library it loaded itself among them) listed and its frames walked and named, all read from its own memory. In
// both modes, whether or not the parent had other threads (in Mach mode, one of them an earlier exception handler
// that the child has not): the child never waits for a reply that nobody in it can send.
TEST_P(ForkedChild, WhoseParentHasEndedLeavesAWholeReport) {
    TemporaryDirectory directory;
    // The orphaned child becomes this process's own, to be waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::vector<std::string> arguments{CRASH_HELPER_PATH, "forked-child", directory.path().string()};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    const ProcessOutput parent = runProgram(arguments, "");
    ASSERT_EQ(parent.exitCode, 0) << parent.standardError;
    const pid_t child = static_cast<pid_t>(std::stol(parent.standardOutput));
    // A watchdog: a child that hangs is killed, and fails the test.
    const std::optional<int> status = waitStatusWithin(child, std::chrono::seconds(20));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(status) << "the child hung";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGSEGV);

    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok());
    ASSERT_TRUE(report->processInfo());
    EXPECT_EQ(report->processInfo()->processID(), static_cast<std::uint64_t>(child));
    std::vector<std::string> images;
    for (const auto& image : report->images()) {
        images.push_back(std::filesystem::path(image.imageName()).filename().string());
    }
    EXPECT_EQ(std::count(images.begin(), images.end(), "librdcrash_test_plugin.so"), 1)
        << ::testing::PrintToString(images);
    const auto executable = std::find_if(report->images().begin(), report->images().end(), [](const auto& image) {
        return image.imageName() == std::filesystem::canonical(CRASH_HELPER_PATH).string();
    });
    ASSERT_NE(executable, report->images().end());
    EXPECT_EQ(executable->imageUUID().value_or(""), buildIdOf(CRASH_HELPER_PATH));

    // In Mach mode the child's own exception server took the fault.
    const auto& options = GetParam().options;
    EXPECT_EQ(report->machExceptionInfo().has_value(),
              std::find(options.begin(), options.end(), "--mach") != options.end());

    const RDCrashReportThreadInfo* crashed = crashedThreadOf(report.value());
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(fromCrashToMain(symbolNames(crashed->stackFrames())),
              (std::vector<std::string>{"crash", "level2", "level1", "rdcrash_test_plugin_forward",
                                         "rdcrash_test_plugin_call", "main"}));
}

// Runs of a race test: a few in every test run, as many as RDCRASH_TEST_RACE_RUNS asks for when it is set.
int raceRuns(int usual) {
    const char* asked = std::getenv("RDCRASH_TEST_RACE_RUNS");
    return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : usual;
}

// Long enough for a slow machine under the sanitizers; a hang is killed and counted.
constexpr std::chrono::seconds raceRunTimeLimit{20};

// What is wrong with a crash report of the main thread's null write among `threads` threads; empty when nothing is:
// every thread once, each with its stack, one of them crashed, in crash <- level2 <- level1 <- ... <- main.
std::string faultInCrashReport(const std::filesystem::path& directory, std::size_t threads) {
    const auto report = reportLeftIn(directory);
    if (!report.ok()) {
        return "no readable report: " + report.error().localizedDescription().value_or("");
    }
    if (report->signalInfo().name() != "SIGSEGV") {
        return "signal " + report->signalInfo().name();
    }
    if (report->threads().size() != threads) {
        return std::to_string(report->threads().size()) + " threads instead of " + std::to_string(threads);
    }
    const auto crashedCount = std::count_if(report->threads().begin(), report->threads().end(),
                                            [](const RDCrashReportThreadInfo& thread) { return thread.crashed(); });
    if (crashedCount != 1) {
        return std::to_string(crashedCount) + " crashed threads";
    }
    for (const RDCrashReportThreadInfo& thread : report->threads()) {
        if (thread.stackFrames().empty()) {
            return "thread " + std::to_string(thread.threadNumber()) + " without registers";
        }
    }
    const RDCrashReportThreadInfo* crashed = crashedThreadOf(report.value());
    if (crashed->registers().empty()) {
        return "the crashed thread's registers are missing";
    }
    const std::vector<std::string> names = fromCrashToMain(symbolNames(crashed->stackFrames()));
    const std::vector<std::string> innermost{"crash", "level2", "level1"};
    if (names.size() < 4 || !std::equal(innermost.begin(), innermost.end(), names.begin()) || names.back() != "main") {
        return "crashed stack " + ::testing::PrintToString(names);
    }
    return "";
}

// A crash always wins over live reports: the main thread faults at a random moment while another thread takes live
// report after live report; the process never hangs, ends by the fault's signal, and the report is whole.
class LiveReportsDuringACrash : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveReportsDuringACrash, NeverHangTheProcessOrDamageTheCrashReport) {
    const int runs = raceRuns(12);
    int hangs = 0;
    int damaged = 0;
    std::string firstFault;
    for (int run = 0; run < runs; ++run) {
        TemporaryDirectory directory;
        const ProcessOutput child = runProgram(
            {CRASH_HELPER_PATH, "live-reports-during-crash", directory.path().string(), GetParam()}, "",
            raceRunTimeLimit);
        std::string fault;
        if (child.timedOut) {
            ++hangs;
            fault = "hung";
        } else if (!WIFSIGNALED(child.waitStatus) || WTERMSIG(child.waitStatus) != SIGSEGV) {
            fault = "status " + std::to_string(child.waitStatus) + ": " + child.standardError;
        } else {
            fault = faultInCrashReport(directory.path(), std::stoul("0" + child.standardOutput));
        }
        damaged += !fault.empty() && !child.timedOut ? 1 : 0;
        if (!fault.empty() && firstFault.empty()) {
            firstFault = "run " + std::to_string(run) + ": " + fault;
        }
    }
    EXPECT_EQ(hangs, 0) << "of " << runs << " runs; " << firstFault;
    EXPECT_EQ(damaged, 0) << "of " << runs << " runs; " << firstFault;
}

INSTANTIATE_TEST_SUITE_P(BothModes, LiveReportsDuringACrash, ::testing::Values("--signals", "--mach"),
                         [](const auto& info) { return std::string(info.param + 2); });

// A thread faults while the main thread sleeps: the crash's stop cuts the sleep short, yet the main thread never
// runs on to its own exit; the process ends by the fault's signal every time.
class FaultWhileMainSleeps : public ::testing::TestWithParam<const char*> {};

TEST_P(FaultWhileMainSleeps, AlwaysEndsTheProcessByTheFaultsSignal) {
    const int runs = raceRuns(8);
    int otherEnds = 0;
    std::string firstEnd;
    for (int run = 0; run < runs; ++run) {
        TemporaryDirectory directory;
        const ProcessOutput child = runProgram(
            {CRASH_HELPER_PATH, "worker-fault-while-main-sleeps", directory.path().string(), GetParam()}, "",
            raceRunTimeLimit);
        if (child.timedOut || !WIFSIGNALED(child.waitStatus) || WTERMSIG(child.waitStatus) != SIGSEGV) {
            ++otherEnds;
            firstEnd = firstEnd.empty() ? "status " + std::to_string(child.waitStatus) : firstEnd;
            continue;
        }
        EXPECT_TRUE(reportLeftIn(directory.path()).ok());
    }
    EXPECT_EQ(otherEnds, 0) << "of " << runs << " runs; first " << firstEnd;
}

INSTANTIATE_TEST_SUITE_P(BothModes, FaultWhileMainSleeps, ::testing::Values("--signals", "--mach"),
                         [](const auto& info) { return std::string(info.param + 2); });

struct SentSignalCase {
    int signal;
    const char* name;
    // Sent with sigqueue (SI_QUEUE) instead of kill (SI_USER).
    bool queued;
    const char* option;
};

void PrintTo(const SentSignalCase& sent, std::ostream* stream) {
    *stream << sent.name << (sent.queued ? " queued " : " ") << sent.option;
}

// A fatal signal another process sends is no fault, yet it is reported in both modes (in Mach mode through the
// signal handler, as no exception stands for it), and the process still ends by it.
class SentSignal : public ::testing::TestWithParam<SentSignalCase> {};

TEST_P(SentSignal, IsReportedAndEndsTheProcess) {
    const SentSignalCase& sent = GetParam();
    TemporaryDirectory directory;
    RunningProgram child({CRASH_HELPER_PATH, "wait-for-signal", directory.path().string(), sent.option}, "");
    ASSERT_TRUE(child.waitForOutput("ready\n", raceRunTimeLimit));
    if (sent.queued) {
        ASSERT_EQ(sigqueue(child.pid(), sent.signal, sigval{42}), 0);
    } else {
        ASSERT_EQ(kill(child.pid(), sent.signal), 0);
    }
    const ProcessOutput ended = child.finish(raceRunTimeLimit);
    ASSERT_TRUE(WIFSIGNALED(ended.waitStatus)) << "status " << ended.waitStatus << ": " << ended.standardError;
    EXPECT_EQ(WTERMSIG(ended.waitStatus), sent.signal);
    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok()) << "no report";
    EXPECT_EQ(report->signalInfo().name(), sent.name);
    EXPECT_EQ(report->signalInfo().address(), 0U);
    EXPECT_FALSE(report->machExceptionInfo());
    const RDCrashReportThreadInfo* crashed = crashedThreadOf(report.value());
    ASSERT_NE(crashed, nullptr);
    EXPECT_FALSE(crashed->registers().empty());
}

const SentSignalCase sentSignalCases[] = {
    {SIGSEGV, "SIGSEGV", false, "--mach"}, {SIGBUS, "SIGBUS", false, "--mach"},
    {SIGILL, "SIGILL", false, "--mach"},   {SIGFPE, "SIGFPE", false, "--mach"},
    {SIGTRAP, "SIGTRAP", false, "--mach"}, {SIGABRT, "SIGABRT", false, "--mach"},
    {SIGSEGV, "SIGSEGV", true, "--mach"},  {SIGSEGV, "SIGSEGV", false, "--mach-alone"},
    {SIGSEGV, "SIGSEGV", false, "--signals"}, {SIGFPE, "SIGFPE", true, "--signals"},
};

INSTANTIATE_TEST_SUITE_P(BothModes, SentSignal, ::testing::ValuesIn(sentSignalCases), [](const auto& info) {
    std::string option = info.param.option + 2;
    std::replace(option.begin(), option.end(), '-', '_');
    return std::string(info.param.name) + (info.param.queued ? "_queued_" : "_") + option;
});
INSTANTIATE_TEST_SUITE_P(
    BothModes, ForkedChild,
    ::testing::Values(ForkedChildCase{"signals", {}}, ForkedChildCase{"signals_single_thread", {"--no-other-threads"}},
                      ForkedChildCase{"mach", {"--mach"}},
                      ForkedChildCase{"mach_single_thread", {"--mach", "--no-other-threads"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ThreadStartCase {
    const char* name;
    const char* helper;
    // A library preloaded ahead of the reporter's, or none.
    const char* preload;
    const char* way;
    // The line each definition ahead of the reporter's prints for the thread it starts.
    const char* printed;
};

void PrintTo(const ThreadStartCase& threadStart, std::ostream* stream) {
    *stream << threadStart.name;
}

// Whichever definition of pthread_create comes first, a thread whose start reaches the reporter's definition gets
// its signal stack, and its stack overflow leaves a report. A program with a definition of its own over the
// reporter's static library links, and its threads ask for their stacks themselves.
const ThreadStartCase threadStartCases[] = {
    {"shared_pthread", THREAD_START_HELPER_PATH, "", "pthread", ""},
    {"shared_std_thread", THREAD_START_HELPER_PATH, "", "std-thread", ""},
    {"shared_next_definition", THREAD_START_HELPER_PATH, "", "next-definition", ""},
    {"preloaded_pthread", THREAD_START_HELPER_PATH, THREAD_INTERPOSER_PATH, "pthread", "interposed pthread_create\n"},
    {"preloaded_std_thread", THREAD_START_HELPER_PATH, THREAD_INTERPOSER_PATH, "std-thread",
     "interposed pthread_create\n"},
    {"preloaded_next_definition", THREAD_START_HELPER_PATH, THREAD_INTERPOSER_PATH, "next-definition",
     "interposed pthread_create\n"},
    {"own_definition_prepared_std_thread", THREAD_START_HELPER_OWN_PATH, "", "prepared-std-thread",
     "own pthread_create\n"},
};

class ThreadStart : public ::testing::TestWithParam<ThreadStartCase> {};

TEST_P(ThreadStart, AThreadWhoseStackOverflowsLeavesAReport) {
    const ThreadStartCase& threadStart = GetParam();
    TemporaryDirectory directory;
    std::vector<std::string> arguments{"env"};
    if (threadStart.preload[0] != '\0') {
        arguments.push_back(std::string("LD_PRELOAD=") + threadStart.preload);
    }
    arguments.insert(arguments.end(), {threadStart.helper, threadStart.way, directory.path().string()});
    const ProcessOutput child = runProgram(arguments, "");
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus)) << "status " << child.waitStatus << ": " << child.standardError;
    EXPECT_EQ(WTERMSIG(child.waitStatus), SIGSEGV);
    EXPECT_EQ(child.standardOutput, threadStart.printed);
    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok()) << "no report";
    const RDCrashReportThreadInfo* crashed = crashedThreadOf(report.value());
    ASSERT_NE(crashed, nullptr);
    const std::vector<std::string> names = symbolNames(crashed->stackFrames());
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](const auto& name) { return name == "overflow"; }))
        << ::testing::PrintToString(names);
}

INSTANTIATE_TEST_SUITE_P(Ways, ThreadStart, ::testing::ValuesIn(threadStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Crashes once main has returned and exit() runs: in a global object's destructor, in an atexit() handler
// registered before enabling, and on a worker while the main thread waits in a destructor. The reporter outlives
// every destructor, in both modes.
class CrashDuringExit : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(CrashDuringExit, IsReportedAndEndsTheProcessByItsSignal) {
    const auto [mode, option] = GetParam();
    TemporaryDirectory directory;
    const ProcessOutput child = runProgram({CRASH_HELPER_PATH, mode, directory.path().string(), option}, "");
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus)) << "status " << child.waitStatus << ": " << child.standardError;
    EXPECT_EQ(WTERMSIG(child.waitStatus), SIGSEGV);
    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok()) << "no report";
    const RDCrashReportThreadInfo* crashed = crashedThreadOf(report.value());
    ASSERT_NE(crashed, nullptr);
    const std::vector<std::string> names = symbolNames(crashed->stackFrames());
    ASSERT_GE(names.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"crash", "level2", "level1"}));
}

INSTANTIATE_TEST_SUITE_P(BothModes, CrashDuringExit,
                         ::testing::Combine(::testing::Values("destructor-fault-during-exit",
                                                              "atexit-fault-during-exit", "worker-fault-during-exit"),
                                            ::testing::Values("--signals", "--mach")),
                         [](const auto& info) {
                             std::string name = std::string(std::get<0>(info.param)) + std::get<1>(info.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The kernel's code for an arithmetic fault reaches the report in both modes: in Mach mode through the exception's
// codes.
// A helper mode with the code its fault must report.
using ModeAndCode = std::pair<const char*, const char*>;

class ArithmeticFaultCode : public ::testing::TestWithParam<std::tuple<ModeAndCode, const char*>> {};

TEST_P(ArithmeticFaultCode, IsTheKernelsInBothModes) {
    const auto [fault, option] = GetParam();
    TemporaryDirectory directory;
    const ProcessOutput child = runProgram({CRASH_HELPER_PATH, fault.first, directory.path().string(), option}, "");
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus)) << "status " << child.waitStatus << ": " << child.standardError;
    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok()) << "no report";
    EXPECT_EQ(report->signalInfo().code(), fault.second);
}

INSTANTIATE_TEST_SUITE_P(BothModes, ArithmeticFaultCode,
                         ::testing::Combine(::testing::Values(ModeAndCode{"divide-by-zero", "FPE_INTDIV"},
                                                              ModeAndCode{"float-divide-by-zero", "FPE_FLTDIV"}),
                                            ::testing::Values("--signals", "--mach")),
                         [](const auto& info) {
                             std::string name = std::string(std::get<0>(info.param).first) + std::get<1>(info.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A fault in the crash callback, which runs after the report is written (in Mach mode on the exception server's
// thread, which nobody else can answer), ends the process at once by that fault's signal and keeps the report.
class FaultInCrashCallback : public ::testing::TestWithParam<const char*> {};

TEST_P(FaultInCrashCallback, EndsTheProcessAtOnceWithTheReportKept) {
    TemporaryDirectory directory;
    // Well under the time a faulting thread waits for an exception's reply.
    const ProcessOutput child = runProgram(
        {CRASH_HELPER_PATH, "fault-in-callback", directory.path().string(), GetParam()}, "", std::chrono::seconds(8));
    ASSERT_FALSE(child.timedOut);
    ASSERT_TRUE(WIFSIGNALED(child.waitStatus)) << "status " << child.waitStatus << ": " << child.standardError;
    EXPECT_EQ(WTERMSIG(child.waitStatus), SIGSEGV);
    const auto report = reportLeftIn(directory.path());
    ASSERT_TRUE(report.ok()) << "no report";
    ASSERT_NE(crashedThreadOf(report.value()), nullptr);
    EXPECT_EQ(fromCrashToMain(symbolNames(crashedThreadOf(report.value())->stackFrames())),
              (std::vector<std::string>{"crash", "level2", "level1", "main"}));
}

INSTANTIATE_TEST_SUITE_P(BothModes, FaultInCrashCallback, ::testing::Values("--signals", "--mach"),
                         [](const auto& info) { return std::string(info.param + 2); });

} // namespace
