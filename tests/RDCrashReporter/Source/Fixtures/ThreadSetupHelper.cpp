// A program whose threads are set up the ways a host program may set them up, which then faults on one of them:
// "crash" <- "level1" <- the thread's entry writes through a null pointer, "overflow" recurses without end.
// Usage: ThreadSetupHelper SETUP BASE_DIRECTORY [--mach] [SIZE_KIB [THREADS]]
//   own-stack         the main thread installs an alternate stack of SIZE_KIB before enabling, then faults;
//   own-stack-thread  a thread installs one of SIZE_KIB before enabling, and faults after it;
//   late-stack-thread   a thread started after enabling installs one of SIZE_KIB, then faults;
//   late-stack-threads  THREADS such threads (4 unless given) fault at once;
//   late-stack-crowd    THREADS such threads (10 unless given) fault: more than the crash stack and its waiting
//                       rooms take in; the first fault goes on to the reporter once the others wait for the crash
//                       stack;
//   late-stack-slow-holder two such threads fault one after the other; the first fault goes on to the reporter 13
//                       seconds after the second began to wait for the crash stack, longer than that wait's limit
//                       (in Mach mode, longer than the limit of the first's wait for its exception's reply too);
//   late-stack-overflow such a thread overflows its stack;
//   held-fault        the main thread faults, and the fault is held 30 seconds before the reporter sees it;
//   kept-stack        the main thread installs one of 1 MiB before enabling, prints "own stack kept" when it still
//                     has it after enabling (else "own stack replaced"), then overflows its stack;
//   handler-on-stack  a SIGUSR1 handler of the program's, on the alternate stack, takes 48 KiB of it and faults;
//   guard-below       prints "main <perm>" and "thread <perm>": the permissions of the page below the alternate
//                     stack of the main thread and of a thread started after enabling ("none" when unmapped);
//   raw-clone-prepared    a thread made by clone without its own thread storage calls prepareCurrentThread(),
//                         then overflows its stack;
//   raw-clone-at-enabling such a thread exists while enabling runs; then the main thread faults;
//   blocked-at-enabling   a thread blocks every signal while enabling runs, unblocks them, then overflows;
//   all-blocked           every signal is blocked from the start (as by a parent process); the main thread faults;
//   all-blocked-thread    the same, and a thread started after enabling faults;
//   held-writer       two threads started after enabling fault when BASE_DIRECTORY/go-writer and then
//                     BASE_DIRECTORY/go-waiter exist, the second one blocking the reporter's stop signal; first it
//                     writes into BASE_DIRECTORY/writer the id of the thread that will write the first fault's report
//                     (the first thread; in Mach mode the reporter's server thread, the one thread enabling started),
//                     for a tracer to hold it while it writes.
// Exits with status 3 when enabling fails, 4 when the setup cannot be made. The setups that hold the first fault
// in a signal callback ahead of the reporter's (in Mach mode, in an exception handler registered before it).
#include "RDCrashReporter/Source/Crash/RDCrashSignalHandler.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"
#include "RDCrashReporter/Source/RDCrashReporter.h"
#include "Support/EarlierExceptionHandler.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string setup;

// A thread's alternate stack of `size` bytes, mapped here with an inaccessible page below it: a handler that
// needs more meets that page, never memory that happens to lie below.
bool installOwnStack(std::size_t size) {
    const auto guard = static_cast<std::size_t>(getpagesize());
    void* memory = mmap(nullptr, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED || mprotect(memory, guard, PROT_NONE) != 0) {
        return false;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + guard;
    stack.ss_size = size;
    return sigaltstack(&stack, nullptr) == 0;
}

void* currentAlternateStack() {
    stack_t stack{};
    sigaltstack(nullptr, &stack);
    return (stack.ss_flags & SS_DISABLE) == 0 ? stack.ss_sp : nullptr;
}

// The permissions of the mapping that holds `address`, after /proc/self/maps; "none" when nothing does.
std::string permissionsAt(const void* address) {
    const auto wanted = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        fields >> range >> permissions;
        const std::uintptr_t from = std::stoull(range, nullptr, 16);
        const std::uintptr_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (from <= wanted && wanted < to) {
            return permissions;
        }
    }
    return "none";
}

void printBelowAlternateStack(const char* thread) {
    const auto* stack = static_cast<const char*>(currentAlternateStack());
    std::printf("%s %s\n", thread, stack != nullptr ? permissionsAt(stack - 1).c_str() : "no-stack");
    std::fflush(stdout);
}

std::atomic<int> stage{0};

// The faulting threads of the late-stack setups, by their ids, as they start.
constexpr int maximumLateThreads = 32;
std::atomic<pid_t> lateThreads[maximumLateThreads];
std::atomic<int> lateThreadCount{0};
// Set by the hold of the first fault: the second thread of "late-stack-slow-holder" faults then.
std::atomic<bool> secondMayFault{false};
std::atomic<bool> firstFaultHeld{false};

// Whether the thread sleeps in a system call ('S' in its /proc stat). Read with plain system calls: this runs inside
// a signal handler.
bool sleeping(pid_t thread) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    char stat[512];
    const ssize_t length = read(descriptor, stat, sizeof stat - 1);
    close(descriptor);
    if (length <= 0) {
        return false;
    }
    stat[length] = '\0';
    const char* end = std::strrchr(stat, ')');
    return end != nullptr && end[1] == ' ' && end[2] == 'S';
}

// Until every late thread but the caller sleeps (at most 10 seconds).
void waitUntilLateThreadsSleep() {
    const pid_t self = gettid();
    for (int round = 0; round < 10000; round++) {
        bool settled = lateThreadCount.load() > 0;
        for (int index = 0; index < lateThreadCount.load(); index++) {
            const pid_t thread = lateThreads[index].load();
            settled = settled && (thread == self || sleeping(thread));
        }
        if (settled) {
            return;
        }
        const timespec millisecond{0, 1000L * 1000};
        nanosleep(&millisecond, nullptr);
    }
}

// The first fault is held here before the reporter sees it: until the crowd waits for the crash stack, 13
// seconds after the slow holder's second thread began to wait, or 30 seconds for the held fault.
void holdFirstFault() {
    if (firstFaultHeld.exchange(true)) {
        return;
    }
    if (setup == "held-fault") {
        timespec left{30, 0};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return;
    }
    if (setup == "late-stack-slow-holder") {
        secondMayFault.store(true);
    }
    waitUntilLateThreadsSleep();
    if (setup == "late-stack-slow-holder") {
        timespec left{13, 0};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
}

bool holdFirstFaultThenGoOn(int signal, siginfo_t* info, ucontext_t* context, void*,
                            RDCrashSignalHandlerCallback* next) {
    holdFirstFault();
    return RDCrashSignalHandlerForward(next, signal, info, context);
}

void waitForStage(int wanted) {
    while (stage.load() < wanted) {
        sched_yield();
    }
}

void waitForFile(const std::filesystem::path& path) {
    while (!std::filesystem::exists(path)) {
        const timespec millisecond{0, 1000L * 1000};
        nanosleep(&millisecond, nullptr);
    }
}

std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return ids;
}

// A raw clone thread's own stack, deeper than the frames a report holds, with an inaccessible region below it
// for its overflow to meet.
constexpr std::size_t cloneStackSize = 1024 * 1024;
constexpr std::size_t cloneGuardSize = 64 * 1024;

} // namespace

extern "C" {

__attribute__((noinline)) int overflow(int depth) {
    volatile char block[1024];
    block[0] = static_cast<char>(depth);
    return overflow(depth + 1) + block[0];
}

__attribute__((noinline)) void crash() {
    *static_cast<volatile int*>(nullptr) = 1;
}

__attribute__((noinline)) void level1() {
    crash();
    asm volatile("");
}

__attribute__((noinline)) void handlerUsingItsStack(int) {
    volatile char used[48 * 1024];
    used[0] = 1;
    used[sizeof used - 1] = used[0];
    level1();
}

int rawCloneEntry(void*) {
    if (setup == "raw-clone-prepared") {
        if (!RDCrashReporter::prepareCurrentThread()) {
            std::_Exit(4);
        }
        overflow(0);
    }
    stage.store(1);
    for (;;) {
        pause();
    }
}

} // extern "C"

namespace {

bool startRawClone() {
    void* memory = mmap(nullptr, cloneGuardSize + cloneStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED || mprotect(memory, cloneGuardSize, PROT_NONE) != 0) {
        return false;
    }
    char* top = static_cast<char*>(memory) + cloneGuardSize + cloneStackSize;
    const int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
    return clone(rawCloneEntry, top, flags, nullptr) > 0;
}

bool enable(bool machMode, const std::string& baseDirectory) {
    RDCrashReporter reporter("thread-setup-helper", "1.0", std::nullopt,
                             RDCrashReporterConfig(machMode ? RDCrashSignalHandlerType::Mach
                                                            : RDCrashSignalHandlerType::BSD,
                                                   1, true, baseDirectory));
    std::optional<RDCrashError> error;
    if (!reporter.enableCrashReporter(&error)) {
        std::fprintf(stderr, "enable failed: %s\n", error->localizedDescription().value_or("").c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    setup = argv[1];
    const std::string baseDirectory = argv[2];
    bool machMode = false;
    std::size_t ownStackBytes = 0;
    int threadCount = 0;
    for (int index = 3; index < argc; ++index) {
        if (std::strcmp(argv[index], "--mach") == 0) {
            machMode = true;
        } else if (ownStackBytes == 0) {
            ownStackBytes = std::strtoul(argv[index], nullptr, 10) * 1024;
        } else {
            threadCount = std::atoi(argv[index]);
        }
    }
    if (threadCount > maximumLateThreads) {
        return 2;
    }
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    sigset_t all;
    sigfillset(&all);
    if (setup.starts_with("all-blocked")) {
        sigprocmask(SIG_BLOCK, &all, nullptr);
    }
    if ((setup == "own-stack" && !installOwnStack(ownStackBytes)) ||
        (setup == "kept-stack" && !installOwnStack(1024 * 1024))) {
        return 4;
    }
    void* const ownStack = currentAlternateStack();
    std::thread before;
    if (setup == "own-stack-thread") {
        before = std::thread([ownStackBytes] {
            if (!installOwnStack(ownStackBytes)) {
                std::_Exit(4);
            }
            stage.store(1);
            waitForStage(2);
            level1();
        });
        waitForStage(1);
    } else if (setup == "blocked-at-enabling") {
        before = std::thread([&all] {
            sigset_t previous;
            pthread_sigmask(SIG_BLOCK, &all, &previous);
            stage.store(1);
            waitForStage(2);
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            overflow(0);
        });
        waitForStage(1);
    } else if (setup == "raw-clone-at-enabling") {
        if (!startRawClone()) {
            return 4;
        }
        waitForStage(1);
    }

    const bool holdsFirstFault =
        setup == "late-stack-crowd" || setup == "late-stack-slow-holder" || setup == "held-fault";
    if (holdsFirstFault && machMode) {
        registerEarlierExceptionHandler(holdFirstFault);
    }
    const std::set<pid_t> threadsBeforeEnabling = threadIds();
    if (!enable(machMode, baseDirectory)) {
        return 3;
    }
    // Registered after the reporter's, it comes first.
    if (holdsFirstFault && !machMode &&
        !RDCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGSEGV, holdFirstFaultThenGoOn, nullptr,
                                                                        nullptr)) {
        return 4;
    }

    if (setup == "kept-stack") {
        std::printf("own stack %s\n", currentAlternateStack() == ownStack ? "kept" : "replaced");
        std::fflush(stdout);
        overflow(0);
    } else if (setup == "own-stack-thread" || setup == "blocked-at-enabling") {
        stage.store(2);
        before.join();
    } else if (setup == "handler-on-stack") {
        struct sigaction action {};
        action.sa_handler = handlerUsingItsStack;
        action.sa_flags = SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        raise(SIGUSR1);
    } else if (setup == "guard-below") {
        printBelowAlternateStack("main");
        std::thread([] { printBelowAlternateStack("thread"); }).join();
        return 0;
    } else if (setup == "raw-clone-prepared") {
        if (!startRawClone()) {
            return 4;
        }
        pause();
    } else if (setup == "all-blocked-thread") {
        std::thread([] { level1(); }).join();
    } else if (setup == "held-writer") {
        std::vector<pid_t> started;
        for (const pid_t thread : threadIds()) {
            if (!threadsBeforeEnabling.contains(thread)) {
                started.push_back(thread);
            }
        }
        if (machMode && started.size() != 1) {
            return 4;
        }
        std::atomic<pid_t> firstThread{0};
        std::thread first([&] {
            firstThread.store(gettid());
            waitForFile(std::filesystem::path(baseDirectory) / "go-writer");
            level1();
        });
        std::thread waiter([&] {
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, rdcrash_thread_suspension_signal());
            pthread_sigmask(SIG_BLOCK, &stop, nullptr);
            waitForFile(std::filesystem::path(baseDirectory) / "go-waiter");
            level1();
        });
        while (firstThread.load() == 0) {
            sched_yield();
        }
        const std::filesystem::path writer = std::filesystem::path(baseDirectory) / "writer";
        std::ofstream(writer.string() + ".new") << (machMode ? started.front() : firstThread.load());
        std::filesystem::rename(writer.string() + ".new", writer);
        first.join();
        waiter.join();
    } else if (setup.starts_with("late-stack")) {
        const int count = setup == "late-stack-crowd"         ? (threadCount > 0 ? threadCount : 10)
                          : setup == "late-stack-threads"     ? (threadCount > 0 ? threadCount : 4)
                          : setup == "late-stack-slow-holder" ? 2
                                                              : 1;
        std::vector<std::thread> threads;
        for (int index = 0; index < count; index++) {
            threads.emplace_back([ownStackBytes, count, index] {
                if (!installOwnStack(ownStackBytes)) {
                    std::_Exit(4);
                }
                lateThreads[lateThreadCount.fetch_add(1)].store(gettid());
                stage.fetch_add(1);
                waitForStage(count);
                if (setup == "late-stack-overflow") {
                    overflow(0);
                }
                while (setup == "late-stack-slow-holder" && index == 1 && !secondMayFault.load()) {
                    sched_yield();
                }
                level1();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    level1();
    return 0;
}
