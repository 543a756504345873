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
            *static_cast<volatile int*>(nullptr) = 1;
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

} // namespace
