/*
 * Exercises crash signal handling on live processes, then the conversion between signals and Mach
 * exceptions as plain function calls. Tests that register handlers, fault or exhaust memory do so
 * in a child process, so signal actions and limits do not spread to the test runner. A child
 * answers through its exit code, its ending signal, its standard error or text written to a
 * descriptor, and the parent does the checking. The thread tests also depend on order: whether
 * threads start before or after the reporter is enabled decides how they come by their alternate
 * signal stacks.
 */
#include "RDCrashReporter/Source/Crash/RDCrashLogFields.h"
#include "RDCrashReporter/Source/Crash/RDCrashMachCapture.h"
#include "RDCrashReporter/Source/Crash/RDCrashSignalHandler.h"
#include "RDCrashReporter/Source/Crash/RDCrashSignalInfo.h"
#include "RDCrashReporter/Source/RDCrashReporter.h"
#include "Platform/Mach/MachFaultBridge.h"
#include "Support/ForkedChild.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Callback names in the order they ran. The handlers append here while raise() is still running on
// the same thread, so the vector is not in the middle of another change when they do.
std::vector<std::string> s_calls;

// Returns true without touching the next callback, which ends the chain here: callbacks registered
// earlier do not see the signal.
bool recordAndStop(int, siginfo_t*, ucontext_t*, void* name, RDCrashSignalHandlerCallback*) {
    s_calls.push_back(static_cast<const char*>(name));
    return true;
}

// Notes its name before forwarding, so the recorded order is the order of entry, newest first.
bool recordAndForward(int signal, siginfo_t* info, ucontext_t* context, void* name,
                      RDCrashSignalHandlerCallback* next) {
    s_calls.push_back(static_cast<const char*>(name));
    return RDCrashSignalHandlerForward(next, signal, info, context);
}

// Adds nothing of its own, so how the process ends is decided by whatever lies further down the
// chain, including the action that was set before registration.
bool passOn(int signal, siginfo_t* info, ucontext_t* context, void*, RDCrashSignalHandlerCallback* next) {
    return RDCrashSignalHandlerForward(next, signal, info, context);
}

// Runs `body` in a child and returns its wait status.
template <typename Body>
int statusOfChild(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        // The bodies crash on purpose; a zero limit keeps those crashes from leaving core files.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        body();
        // A body that returns gives exit code 0. _exit skips exit handlers and does not flush the
        // output buffers copied from the parent, which would otherwise be written twice.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(SignalHandler, NewestCallbackRunsFirstAndReachesOlderOnesOnlyByForwarding) {
    // In this style the child starts the test binary afresh instead of continuing from a fork, so
    // the shared handler and s_calls begin without leftovers from other tests.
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
                // The first raise reaches "newer", which stops. The second reaches "newest", which
                // forwards to "newer", which stops again. Joined, that is "newer newest newer ",
                // and "older" does not appear.
                calls += call + " ";
            }
            std::fprintf(stderr, "%s\n", calls.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^newer newest newer \n$");
}

int s_previousCode = 0;
void* s_previousAddress = nullptr;

// Leaves with 42, which differs from the 0 of a body that simply returns. Returning from here
// instead would run the faulting store again.
void previousSigInfoHandler(int, siginfo_t* info, void*) {
    s_previousCode = info->si_code;
    s_previousAddress = info->si_addr;
    std::fprintf(stderr, "previous %d %p\n", s_previousCode, s_previousAddress);
    _exit(42);
}

TEST(SignalHandler, PreviousSigInfoHandlerGetsTheOriginalArguments) {
    const int status = statusOfChild([] {
        // Must be in place before the registration below, because it plays the action that the
        // shared handler finds already set.
        struct sigaction previous {};
        previous.sa_sigaction = previousSigInfoHandler;
        previous.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &previous, nullptr);
        RDCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGSEGV, passOn, nullptr, nullptr);
        // The address lies in the lowest page, which is normally not mapped. The pointer itself is
        // volatile too, so the compiler has to load it and cannot reason about the constant
        // address or drop the store.
        volatile int* volatile unmapped = reinterpret_cast<int*>(0x10);
        *unmapped = 1;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(SignalHandler, FaultEndsTheProcessByItsSignalWhateverThePreviousAction) {
    // Linux does not let a process ignore a fault it caused itself: the signal kills it even under
    // SIG_IGN. Both previous actions therefore have the same expected end.
    for (const auto previousHandler : {SIG_DFL, SIG_IGN}) {
        const int status = statusOfChild([previousHandler] {
            signal(SIGSEGV, previousHandler);
            RDCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGSEGV, passOn, nullptr, nullptr);
            volatile int* volatile unmapped = reinterpret_cast<int*>(0x10);
            *unmapped = 1;
        });
        // True only for a process killed by a signal; a handler that ended the child through an
        // exit call would fail here.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    }
}

TEST(SignalHandler, SentSignalStaysIgnoredWhenItWasIgnoredBefore) {
    const int status = statusOfChild([] {
        signal(SIGTRAP, SIG_IGN);
        RDCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGTRAP, passOn, nullptr, nullptr);
        // This signal is sent, not caused by a faulting instruction, so ignoring it works: raise()
        // returns and the child reaches its normal exit.
        raise(SIGTRAP);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
}

// The reporter object is destroyed on return, so callers rely on what enabling left behind in the
// process, not on the object.
bool enableReporter(const std::filesystem::path& directory) {
    RDCrashReporter reporter("signal-stacks", "1", std::nullopt,
                             RDCrashReporterConfig(RDCrashSignalHandlerType::BSD, 1, true, directory));
    return reporter.enableCrashReporter();
}

// The process's address space in bytes, from /proc/self/statm (read without the heap).
std::uint64_t addressSpaceBytes() {
    char text[128] = {};
    const int descriptor = open("/proc/self/statm", O_RDONLY);
    // Reads one byte less than the zeroed buffer holds, which keeps the text terminated.
    const ssize_t length = read(descriptor, text, sizeof text - 1);
    close(descriptor);
    // The first field is the total size in pages, and strtoull stops at the blank after it. With
    // 4096-byte pages, "2500 610 ..." gives 10,240,000. A failed or empty read gives 0.
    return length > 0 ? std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// The descriptor travels as the pointer's value and the answer goes out through a bare write, so
// the thread itself needs no heap memory.
void* writeRan(void* descriptor) {
    (void)!write(static_cast<int>(reinterpret_cast<std::intptr_t>(descriptor)), "ran", 3);
    return nullptr;
}

// A thread started when no signal stack can be mapped and the heap is used up runs without one.
TEST(ThreadSignalStack, ANewThreadThatCannotGetItsStackStillRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory is reserved address space, so a limit at the process's size limits nothing, and
    // their allocator ends the process when the heap is used up instead of failing.
    GTEST_SKIP() << "the address-space limit does not bound the sanitizers' allocator";
#endif
    TemporaryDirectory directory;
    const ForkedChildResult result = runInForkedChild([&directory](int descriptor) {
        if (!enableReporter(directory.path())) {
            // Each setup step has its own exit code (3 enabling, 4 the first thread, 5 the limit),
            // so a failed status check tells which one went wrong.
            _exit(3);
        }
        // An ended thread leaves its stack in the C library's cache: the next thread reuses it, so that starting it
        // needs no new mapping and no heap.
        pthread_t thread;
        if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0
            || pthread_join(thread, nullptr) != 0) {
            _exit(4);
        }
        // The soft limit is set to the present size, so any mapping that would enlarge the address
        // space fails from here on.
        const rlimit noMore{addressSpaceBytes(), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &noMore) != 0) {
            _exit(5);
        }
        // The limit stops new mappings, but free blocks the allocator already holds would still be
        // handed out. Small requests use those up too. The limit has to come first, since it is
        // what makes this loop end soon.
        while (std::malloc(16) != nullptr) {
        }
        const int started = pthread_create(&thread, nullptr, writeRan,
                                           reinterpret_cast<void*>(static_cast<std::intptr_t>(descriptor)));
        if (started != 0) {
            (void)!write(descriptor, "not started", 11);
            // Exits with 0 so that the failure shows in the comparison of the report, which then
            // reads "not started".
            _exit(0);
        }
        // Without the join the child could end before the thread has written its answer.
        pthread_join(thread, nullptr);
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << "status " << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    EXPECT_EQ(result.report, "ran");
}

// Threads for the stack tests: each notes the alternate stack it has once let go, then ends.
struct StackNotingThreads {
    // All of them are alive together, since each waits for the release, so as many signal stacks
    // exist at the same moment.
    static constexpr int count = 200;
    pthread_t threads[count];
    // Null means the thread had no alternate stack.
    void* stacks[count] = {};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t letGo = PTHREAD_COND_INITIALIZER;
    bool released = false;
    // Next free slot, changed only under the lock.
    int index = 0;

    static void* run(void* raw) {
        auto* self = static_cast<StackNotingThreads*>(raw);
        pthread_mutex_lock(&self->lock);
        // Taken under the lock, so no two threads share a slot. Slots follow the order of arrival,
        // not of creation.
        const int slot = self->index++;
        // The loop covers spurious wake-ups, and a thread that arrives after the broadcast sees
        // the flag and does not wait at all.
        while (!self->released) {
            pthread_cond_wait(&self->letGo, &self->lock);
        }
        pthread_mutex_unlock(&self->lock);
        stack_t stack{};
        // A null first argument only queries. The query comes after the wait because threads
        // started before enabling get their stack while they are waiting.
        sigaltstack(nullptr, &stack);
        // Needs no lock: each thread writes its own slot, and the array is read after the joins.
        self->stacks[slot] = (stack.ss_flags & SS_DISABLE) == 0 ? stack.ss_sp : nullptr;
        return nullptr;
    }
    // On failure the threads already created stay waiting, so the caller is expected to end the
    // process, not to release them.
    bool start() {
        for (pthread_t& thread : threads) {
            if (pthread_create(&thread, nullptr, run, this) != 0) {
                return false;
            }
        }
        return true;
    }
    // Valid only after start() returned true, because it joins the whole array. The flag changes
    // under the lock, so a thread cannot test it and then miss the broadcast.
    void releaseAndJoin() {
        pthread_mutex_lock(&lock);
        released = true;
        pthread_cond_broadcast(&letGo);
        pthread_mutex_unlock(&lock);
        for (pthread_t thread : threads) {
            pthread_join(thread, nullptr);
        }
    }
};

// Whether any byte of [start, start + size) is mapped, after /proc/self/maps.
bool anyMapped(const std::string& maps, std::uintptr_t start, std::size_t size) {
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        // A line begins like "1000-3000 rw-p". Base 16 parsing stops at the dash here, and at the
        // blank for the end address below.
        const std::uintptr_t from = std::stoull(line, nullptr, 16);
        const std::uintptr_t to = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
        // Both ranges exclude their end. For a mapping 0x1000-0x3000, a stack starting at 0x3000
        // merely touches it and does not count, while one starting at 0x2000 does.
        if (from < start + size && start < to) {
            return true;
        }
    }
    return false;
}

enum class Started { BeforeEnabling, AfterEnabling };

class EndedThreads : public ::testing::TestWithParam<Started> {};

// Every alternate stack the reporter gave a thread, at enabling or at its start, is unmapped once the thread ended.
TEST_P(EndedThreads, LeaveNoSignalStackMapped) {
    TemporaryDirectory directory;
    const Started started = GetParam();
    const ForkedChildResult result = runInForkedChild([&directory, started](int descriptor) {
        static StackNotingThreads threads;
        // Short-circuiting fixes the order: start() runs once, either before or after enabling,
        // and any failure skips the rest.
        if ((started == Started::BeforeEnabling && !threads.start()) || !enableReporter(directory.path())
            || (started == Started::AfterEnabling && !threads.start())) {
            _exit(3);
        }
        // The joins must precede the reading of the map, as a running thread still has its stack
        // mapped.
        threads.releaseAndJoin();
        char buffer[1 << 16];
        std::string maps;
        const int file = open("/proc/self/maps", O_RDONLY);
        // One read may return just part of the map, so pieces are appended until nothing more
        // comes.
        for (ssize_t length; (length = read(file, buffer, sizeof buffer)) > 0;) {
            maps.append(buffer, static_cast<std::size_t>(length));
        }
        close(file);
        // Counting the stacks given keeps the test from passing emptily: without any, the report
        // would be "0 given, 0 still mapped" and not match.
        int given = 0;
        int mapped = 0;
        for (void* stack : threads.stacks) {
            given += stack != nullptr ? 1 : 0;
            mapped += stack != nullptr && anyMapped(maps, reinterpret_cast<std::uintptr_t>(stack),
                                                    RDCrashSignalAlternateStackSize)
                          ? 1
                          : 0;
        }
        const std::string line = std::to_string(given) + " given, " + std::to_string(mapped) + " still mapped";
        (void)!write(descriptor, line.data(), line.size());
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << "status " << result.status;
    EXPECT_EQ(result.report, std::to_string(StackNotingThreads::count) + " given, 0 still mapped");
}

INSTANTIATE_TEST_SUITE_P(Threads, EndedThreads, ::testing::Values(Started::BeforeEnabling, Started::AfterEnabling),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // suffixes.
                             return info.param == Started::BeforeEnabling ? "StartedBeforeEnabling"
                                                                          : "StartedAfterEnabling";
                         });

TEST(SignalInfo, NamesFollowThisSystemsNumbering) {
    struct Case {
        int signal;
        int code;
        const char* name;
        const char* codeName;
    };
    // SIGBUS is written as 7, its number on Linux, where macOS uses 10. A null codeName means that
    // no name is expected for the code, while code 0 of SIGTRAP is named "#0".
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
    // 65 is one past the highest Linux signal number.
    EXPECT_EQ(rdcrash_async_signal_signame(64 + 1), nullptr);
}

TEST(SignalInfo, UnnamedNumbersAreFormattedWithinTheirBuffer) {
    char buffer[RDCrashNumberTextSize];
    EXPECT_STREQ(rdcrash_format_number(buffer, 128), "#128");
    EXPECT_STREQ(rdcrash_format_number(buffer, SI_TKILL), "#-6");
    // The longest result: a hash, a minus sign and ten digits, 13 bytes with the terminator. This
    // value also has no positive counterpart in 32 bits, so plain negation would overflow.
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
        {EXC_EMULATION, 0, false, 0, 0},
        {EXC_SOFTWARE, 0x10000, true, SIGSYS, 0},
        {EXC_SOFTWARE, 0x10001, true, SIGPIPE, 0},
        {EXC_SOFTWARE, 0x10002, true, SIGABRT, 0},
        {EXC_SOFTWARE, 0x10003, true, SIGKILL, 0},
        {EXC_SOFTWARE, 0x20000, true, SIGABRT, 0},
        {EXC_BREAKPOINT, EXC_I386_SGL, true, SIGTRAP, TRAP_TRACE},
        {EXC_BREAKPOINT, EXC_I386_BPT, true, SIGTRAP, SI_KERNEL},
        {EXC_GUARD, 0, false, 0, 0},
    };
    // Wider than 32 bits, so an address cut short on the way would be noticed.
    constexpr mach_exception_data_type_t Subcode = 0x7f00'1234'5678;
    for (const Case& entry : cases) {
        SCOPED_TRACE(testing::Message() << "type " << entry.type << " code " << std::hex << entry.code);
        const mach_exception_data_type_t codes[] = {entry.code, Subcode};
        // Starts with values that no case expects, so a field left unwritten fails the comparison.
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

// Every code the kernel gives a fault survives its way through a Mach exception; a floating-point error carries
// its cause as a status flag in the subcode. (A debugger's breakpoint, TRAP_BRKPT, comes back as the breakpoint
// instruction's SI_KERNEL: the original kernel has one exception code for both.)
TEST(SignalInfo, AFaultsCodeComesBackFromItsMachException) {
    const std::pair<int, int> faults[] = {
        {SIGSEGV, SEGV_MAPERR}, {SIGSEGV, SEGV_ACCERR}, {SIGSEGV, SI_KERNEL},  {SIGBUS, BUS_ADRALN},
        {SIGBUS, BUS_ADRERR},   {SIGILL, ILL_ILLOPN},   {SIGFPE, FPE_INTDIV},  {SIGFPE, FPE_INTOVF},
        {SIGFPE, FPE_FLTDIV},   {SIGFPE, FPE_FLTOVF},   {SIGFPE, FPE_FLTUND},  {SIGFPE, FPE_FLTRES},
        {SIGFPE, FPE_FLTINV},   {SIGTRAP, SI_KERNEL},   {SIGTRAP, TRAP_TRACE},
    };
    for (const auto& [signal, code] : faults) {
        SCOPED_TRACE(testing::Message() << "signal " << signal << " code " << code);
        siginfo_t fault{};
        fault.si_signo = signal;
        fault.si_code = code;
        machlayer::MachException exception{};
        // First half of the round trip: signal to exception. The second half below must give back
        // the same pair.
        ASSERT_TRUE(machlayer::machExceptionForSignal(signal, &fault, &exception));
        rdcrash_log_signal_info info{-1, -1, 0};
        ASSERT_TRUE(rdcrash_async_mach_exception_get_siginfo(exception.type, exception.codes, 2, -1, &info));
        EXPECT_EQ(info.signo, signal);
        EXPECT_EQ(info.code, code);
    }
}

// Several status flags at once: the cause is the one the kernel would have named first.
TEST(SignalInfo, AFloatingPointErrorIsNamedByItsFirstStatusFlag) {
    // Invalid operation wins over division by zero, and both division by zero and overflow win
    // over an inexact result. With no flag set, the answer is again FPE_FLTINV.
    const std::pair<mach_exception_data_type_t, int> cases[] = {
        {EXC_I386_FP_INVALID | EXC_I386_FP_DIVIDE_BY_ZERO, FPE_FLTINV},
        {EXC_I386_FP_DIVIDE_BY_ZERO | EXC_I386_FP_INEXACT, FPE_FLTDIV},
        {EXC_I386_FP_OVERFLOW | EXC_I386_FP_INEXACT, FPE_FLTOVF},
        {EXC_I386_FP_DENORMAL, FPE_FLTUND},
        {EXC_I386_FP_INEXACT, FPE_FLTRES},
        {0, FPE_FLTINV},
    };
    for (const auto& [flags, code] : cases) {
        // With this code the cause is taken from the flags in the second element.
        const mach_exception_data_type_t codes[] = {EXC_I386_EXTERR, flags};
        rdcrash_log_signal_info info{-1, -1, 0};
        ASSERT_TRUE(rdcrash_async_mach_exception_get_siginfo(EXC_ARITHMETIC, codes, 2, -1, &info));
        EXPECT_EQ(info.code, code) << "flags " << flags;
    }
}

TEST(SignalInfo, MachExceptionWithFewerThanTwoCodesBecomesNoSignal) {
    // Holds a single element, so the function has to go by the count and refuse before it reads a
    // subcode.
    const mach_exception_data_type_t codes[] = {KERN_INVALID_ADDRESS};
    for (const mach_msg_type_number_t count : {0u, 1u}) {
        rdcrash_log_signal_info info{};
        EXPECT_FALSE(rdcrash_async_mach_exception_get_siginfo(EXC_BAD_ACCESS, codes, count, -1, &info)) << count;
        EXPECT_FALSE(rdcrash_async_mach_exception_get_siginfo(EXC_SOFTWARE, codes, count, -1, &info)) << count;
    }
}

} // namespace
