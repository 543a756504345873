#include "RDCrashReporter/Source/Crash/RDCrashLogFields.h"
#include "RDCrashReporter/Source/Crash/RDCrashMachCapture.h"
#include "RDCrashReporter/Source/Crash/RDCrashSignalHandler.h"
#include "RDCrashReporter/Source/Crash/RDCrashSignalInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> s_calls;

bool recordAndStop(int, siginfo_t*, ucontext_t*, void* name, RDCrashSignalHandlerCallback*) {
    s_calls.push_back(static_cast<const char*>(name));
    return true;
}

bool recordAndForward(int signal, siginfo_t* info, ucontext_t* context, void* name,
                      RDCrashSignalHandlerCallback* next) {
    s_calls.push_back(static_cast<const char*>(name));
    return RDCrashSignalHandlerForward(next, signal, info, context);
}

bool passOn(int signal, siginfo_t* info, ucontext_t* context, void*, RDCrashSignalHandlerCallback* next) {
    return RDCrashSignalHandlerForward(next, signal, info, context);
}

// Runs `body` in a child and returns its wait status.
template <typename Body>
int statusOfChild(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(SignalHandler, NewestCallbackRunsFirstAndReachesOlderOnesOnlyByForwarding) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto& handler = RDCrashSignalHandler::sharedHandler();
            handler.registerHandlerForSignal(SIGUSR1, recordAndStop, const_cast<char*>("older"), nullptr);
            // Registered for another signal, still called for SIGUSR1: the chain is shared.
            handler.registerHandlerForSignal(SIGUSR2, recordAndStop, const_cast<char*>("newer"), nullptr);
            raise(SIGUSR1);
            handler.registerHandlerForSignal(SIGUSR1, recordAndForward, const_cast<char*>("newest"), nullptr);
            raise(SIGUSR1);
            std::string calls;
            for (const std::string& call : s_calls) {
                calls += call + " ";
            }
            std::fprintf(stderr, "%s\n", calls.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^newer newest newer \n$");
}

int s_previousCode = 0;
void* s_previousAddress = nullptr;

void previousSigInfoHandler(int, siginfo_t* info, void*) {
    s_previousCode = info->si_code;
    s_previousAddress = info->si_addr;
    std::fprintf(stderr, "previous %d %p\n", s_previousCode, s_previousAddress);
    _exit(42);
}

TEST(SignalHandler, PreviousSigInfoHandlerGetsTheOriginalArguments) {
    const int status = statusOfChild([] {
        struct sigaction previous {};
        previous.sa_sigaction = previousSigInfoHandler;
        previous.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &previous, nullptr);
        RDCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGSEGV, passOn, nullptr, nullptr);
        volatile int* volatile unmapped = reinterpret_cast<int*>(0x10);
        *unmapped = 1;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(SignalHandler, FaultEndsTheProcessByItsSignalWhateverThePreviousAction) {
    for (const auto previousHandler : {SIG_DFL, SIG_IGN}) {
        const int status = statusOfChild([previousHandler] {
            signal(SIGSEGV, previousHandler);
            RDCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGSEGV, passOn, nullptr, nullptr);
            volatile int* volatile unmapped = reinterpret_cast<int*>(0x10);
            *unmapped = 1;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    }
}

TEST(SignalHandler, SentSignalStaysIgnoredWhenItWasIgnoredBefore) {
    const int status = statusOfChild([] {
        signal(SIGTRAP, SIG_IGN);
        RDCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGTRAP, passOn, nullptr, nullptr);
        raise(SIGTRAP);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
}

TEST(SignalInfo, NamesFollowThisSystemsNumbering) {
    struct Case {
        int signal;
        int code;
        const char* name;
        const char* codeName;
    };
    const Case cases[] = {
        {7, BUS_ADRERR, "SIGBUS", "BUS_ADRERR"},   {SIGILL, ILL_ILLOPN, "SIGILL", "ILL_ILLOPN"},
        {SIGFPE, FPE_INTDIV, "SIGFPE", "FPE_INTDIV"}, {SIGSEGV, SEGV_ACCERR, "SIGSEGV", "SEGV_ACCERR"},
        {SIGTRAP, 0, "SIGTRAP", "#0"},              {SIGABRT, SI_TKILL, "SIGABRT", nullptr},
        {SIGSEGV, 3, "SIGSEGV", nullptr},
    };
    for (const Case& entry : cases) {
        EXPECT_STREQ(rdcrash_async_signal_signame(entry.signal), entry.name);
        const char* codeName = rdcrash_async_signal_sigcode(entry.signal, entry.code);
        EXPECT_EQ(codeName == nullptr ? std::string("none") : std::string(codeName),
                  entry.codeName == nullptr ? std::string("none") : std::string(entry.codeName));
    }
    EXPECT_EQ(rdcrash_async_signal_signame(64 + 1), nullptr);
}

TEST(SignalInfo, UnnamedNumbersAreFormattedWithinTheirBuffer) {
    char buffer[RDCrashNumberTextSize];
    EXPECT_STREQ(rdcrash_format_number(buffer, 128), "#128");
    EXPECT_STREQ(rdcrash_format_number(buffer, SI_TKILL), "#-6");
    EXPECT_STREQ(rdcrash_format_number(buffer, INT32_MIN), "#-2147483648");
    EXPECT_STREQ(rdcrash_format_number(buffer, 0), "#0");
}

TEST(SignalInfo, MachExceptionsBecomeTheSignalsThisKernelSendsForThem) {
    struct Case {
        exception_type_t type;
        mach_exception_data_type_t code;
        bool mapped;
        int signal;
        int signalCode;
    };
    // Faults carry the kernel's own signal codes through the exception codes; software exceptions carry none.
    const Case cases[] = {
        {EXC_BAD_ACCESS, KERN_INVALID_ADDRESS, true, SIGSEGV, SEGV_MAPERR},
        {EXC_BAD_ACCESS, KERN_PROTECTION_FAILURE, true, SIGSEGV, SEGV_ACCERR},
        {EXC_BAD_ACCESS, EXC_I386_GPFLT, true, SIGSEGV, SI_KERNEL},
        {EXC_BAD_ACCESS, EXC_I386_ALIGNFLT, true, SIGBUS, BUS_ADRALN},
        {EXC_BAD_ACCESS, KERN_MEMORY_ERROR, true, SIGBUS, BUS_ADRERR},
        {EXC_BAD_INSTRUCTION, EXC_I386_INVOP, true, SIGILL, ILL_ILLOPN},
        {EXC_ARITHMETIC, EXC_I386_DIV, true, SIGFPE, FPE_INTDIV},
        {EXC_ARITHMETIC, EXC_I386_INTO, true, SIGFPE, FPE_INTOVF},
        {EXC_ARITHMETIC, EXC_I386_EXTERR, true, SIGFPE, FPE_FLTINV},
        {EXC_EMULATION, 0, false, 0, 0},
        {EXC_SOFTWARE, 0x10000, true, SIGSYS, 0},
        {EXC_SOFTWARE, 0x10001, true, SIGPIPE, 0},
        {EXC_SOFTWARE, 0x10002, true, SIGABRT, 0},
        {EXC_SOFTWARE, 0x10003, true, SIGKILL, 0},
        {EXC_SOFTWARE, 0x20000, true, SIGABRT, 0},
        {EXC_BREAKPOINT, EXC_I386_SGL, true, SIGTRAP, TRAP_TRACE},
        {EXC_BREAKPOINT, EXC_I386_BPT, true, SIGTRAP, TRAP_BRKPT},
        {EXC_GUARD, 0, false, 0, 0},
    };
    constexpr mach_exception_data_type_t Subcode = 0x7f00'1234'5678;
    for (const Case& entry : cases) {
        SCOPED_TRACE(testing::Message() << "type " << entry.type << " code " << std::hex << entry.code);
        const mach_exception_data_type_t codes[] = {entry.code, Subcode};
        rdcrash_log_signal_info info{-1, -1, 0};
        ASSERT_EQ(rdcrash_async_mach_exception_get_siginfo(entry.type, codes, 2, -1, &info), entry.mapped);
        if (entry.mapped) {
            EXPECT_EQ(info.signo, entry.signal);
            EXPECT_EQ(info.code, entry.signalCode);
            // The fault address is the subcode, whatever the exception.
            EXPECT_EQ(info.address, static_cast<std::uint64_t>(Subcode));
        }
    }
}

TEST(SignalInfo, MachExceptionWithFewerThanTwoCodesBecomesNoSignal) {
    const mach_exception_data_type_t codes[] = {KERN_INVALID_ADDRESS};
    for (const mach_msg_type_number_t count : {0u, 1u}) {
        rdcrash_log_signal_info info{};
        EXPECT_FALSE(rdcrash_async_mach_exception_get_siginfo(EXC_BAD_ACCESS, codes, count, -1, &info)) << count;
        EXPECT_FALSE(rdcrash_async_mach_exception_get_siginfo(EXC_SOFTWARE, codes, count, -1, &info)) << count;
    }
}

} // namespace
