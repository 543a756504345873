// A program that enables the crash reporter and then crashes in the way its first argument names, inside the
// named functions crash <- level2 <- level1 <- (main or a thread's entry). Built without optimisation and with frame
// pointers, its functions exported, so that the report's stack and gdb's backtrace can be compared by name.
// Usage: CrashHelper MODE BASE_DIRECTORY [--no-reporter | --mach | --mach-alone] [--earlier-signal-handler]
// [--no-other-threads]; --mach catches faults as Mach exceptions, with an earlier exception handler registered first
// that prints each request forwarded to it (--mach-alone without one, as does --no-other-threads, which also leaves
// out the idle thread started before enabling);
// --earlier-signal-handler installs, before the reporter, a SIGSEGV handler that prints "earlier signal 11" and
// leaves the repeated fault to the default action. The "sandboxed-" modes write through a null pointer in a sandbox
// that refuses process_vm_readv, entered before or after enabling (or before it, refusing pipes as well); where no
// such sandbox can be made, the helper exits with status 4. The "forked-child" mode crashes in a child forked after
// enabling, once its parent has ended; the parent prints the child's process id. The "exit-when-resumed" mode
// writes through a null pointer while a real-time thread on the same processor waits to end the process (status 5)
// as soon as the crash lets the stopped threads go; without real-time scheduling it exits with status 4.
// The "live-reports-during-crash" mode starts a thread that takes 1,000 live reports, prints the number of the
// process's threads, then writes through a null pointer on the main thread after a random delay of up to 20 ms. The
// "worker-fault-while-main-sleeps" mode writes through a null pointer on a new thread while the main thread sleeps
// for 5 seconds, then exits with status 7. The "wait-for-signal" mode prints "ready" once enabled and then waits for
// a signal sent to it (at most 10 seconds, then exits with status 6).
// The "many-late-libraries" mode loads 300 copies of the test library, each under a name of its own in the base
// directory, after enabling, and one more in a namespace of its own (dlmopen), through which it crashes as
// late-library does. The "late-stripped-library" mode crashes as late-library does through
// BASE_DIRECTORY/stripped/librdcrash_test_plugin.so, a copy without its full symbol table, whose detached debug file
// lies under BASE_DIRECTORY/debug-root/.build-id: in a mount namespace of its own, that folder is bound over the
// system's, where debug files are looked for (where no such namespace can be made, the helper exits with status 4).
// The "late-library-copy" mode crashes as late-library does through BASE_DIRECTORY/copy/librdcrash_test_plugin.so,
// passing through it lateLibraryPasses times (its exported and static functions each time) on the way to the crash,
// and prints "crashing at N", N the monotonic clock's nanoseconds, just before the fault.
// The "crash-beside-parked-main" mode parks the main thread in BASE_DIRECTORY/copy/librdcrash_test_plugin.so (its
// callback waits for good), then crashes as late-library-copy does on another thread, through
// BASE_DIRECTORY/small/librdcrash_test_plugin.so. The "crash-beside-deep-threads" mode parks ten threads, each
// deepThreadSteps calls deep in distinct functions of the deep test library, then crashes on another thread through
// that library's crash_run, printing "crashing at N" first as late-library-copy does. The
// "crash-through-exporting-libraries" mode loads twenty copies of the test library with 200,000 exported functions
// more (BASE_DIRECTORY/exporting-N.so) and crashes as late-library-copy does, each pass through the next of them. The
// "crash-through-mounted-libraries" mode loads BASE_DIRECTORY/mount/lib-0.so, lib-1.so and so on (copies of the test
// library) while there are more, reads every page of their read-only segments (the crash reads none of a served
// file's pages that are not in memory), prints "loaded", waits for BASE_DIRECTORY/go to exist, then crashes as
// crash-through-exporting-libraries does through them. The "crash-beside-mounted-library" mode parks a thread in
// BASE_DIRECTORY/mount/lib-0.so, opens and closes that file again (on the tests' FUSE mount, which drops its pages
// from memory), prints "loaded K", K the pages of the library's read-only segments still in memory, waits for
// BASE_DIRECTORY/go to exist, then crashes on the main thread, not through the library, printing "crashing at N"
// first as late-library-copy does.
// The "-during-exit" modes return from main and crash while exit() runs (see CrashDuringExit below). The
// "fault-in-callback" mode writes through a null pointer, and so does its crash callback. The
// "float-divide-by-zero" mode unmasks the floating-point division-by-zero trap and divides by zero.
// The assert of the "assert" mode stays in whatever the build type.
#undef NDEBUG
#include <cassert>

#include "RDCrashReporter/Source/RDCrashReporter.h"

#include "Support/EarlierExceptionHandler.h"
#include "Support/Sandbox.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cfenv>
#include <dlfcn.h>
#include <link.h>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The sanitizers would stop these deliberate faults first, and end the process by exiting instead of by the signal.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}

namespace {

std::string mode;
std::string baseDirectory;
std::atomic<int> threadsAtBarrier{0};

// Set once the abort's report is written, for the other thread's fault of "abort-while-another-faults".
std::atomic<bool> otherMayFault{false};

// Called after the abort's report is written, while the abort still holds the crash path: another thread faults
// then, and the abort goes on half a second later.
void faultAnotherThread(siginfo_t* info, ucontext_t*, void*) {
    if (info->si_signo != SIGABRT) {
        return;
    }
    otherMayFault.store(true);
    timespec left{0, 500L * 1000 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The "fault-in-callback" mode's callback, which faults itself once the crash's report is written.
void faultInCallback(siginfo_t*, ucontext_t*, void*) {
    *static_cast<volatile int*>(nullptr) = 2;
}

void waitAtBarrier(int parties) {
    threadsAtBarrier.fetch_add(1);
    while (threadsAtBarrier.load() < parties) {
    }
}

void enterSandbox() {
    std::string reason;
    const bool entered = mode == "sandboxed-without-pipes" ? refuseProcessVmReadvAndPipes(&reason)
                                                          : refuseProcessVmReadv(&reason);
    if (!entered) {
        std::fprintf(stderr, "sandbox unavailable: %s\n", reason.c_str());
        std::exit(4);
    }
}

// Debug files are found under the system's folder only; this process alone sees the base directory's there.
void useDebugFilesOfBaseDirectory() {
    const std::string own = baseDirectory + "/debug-root/.build-id";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount(own.c_str(), "/usr/lib/debug/.build-id", nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "no mount namespace: %s\n", std::strerror(errno));
        std::exit(4);
    }
}

} // namespace

extern "C" {

[[noreturn]] void __chk_fail();

__attribute__((noinline)) int overflow(int depth) {
    volatile char block[1024];
    block[0] = static_cast<char>(depth);
    return overflow(depth + 1) + block[0];
}

// Its last instruction calls abort(): the return address it leaves is the first byte of the function after it.
__attribute__((noinline, noreturn)) void abort_at_end() {
    std::abort();
}

__attribute__((noinline)) int after_abort_at_end(int value) {
    return value + 1;
}

__attribute__((noinline, no_sanitize("undefined"))) void crash() {
    if (mode == "null-write" || mode == "two-threads" || mode == "thread-null-write" || mode == "late-library"
        || mode == "late-stripped-library" || mode == "late-library-copy" || mode == "many-late-libraries"
        || mode == "crash-beside-parked-main" || mode == "crash-beside-deep-threads"
        || mode == "crash-through-exporting-libraries" || mode == "crash-through-mounted-libraries"
        || mode == "crash-beside-mounted-library"
        || mode == "forked-child"
        || mode == "exit-when-resumed" || mode.starts_with("sandboxed-") || mode == "live-reports-during-crash"
        || mode == "worker-fault-while-main-sleeps" || mode.ends_with("-during-exit")
        || mode == "fault-in-callback") {
        *static_cast<volatile int*>(nullptr) = 1;
    } else if (mode == "read-only-write") {
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    } else if (mode == "bus") {
        char path[] = "/tmp/crash-helper-XXXXXX";
        const int descriptor = mkstemp(path);
        ftruncate(descriptor, 4096);
        auto* mapped = static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, descriptor, 0));
        unlink(path);
        ftruncate(descriptor, 0);
        std::printf("%d\n", mapped[0]);
    } else if (mode == "ud2") {
        asm volatile("ud2");
    } else if (mode == "divide-by-zero") {
        // Both volatile: with a constant numerator the compiler may replace the division by comparisons.
        volatile int numerator = 7;
        volatile int zero = 0;
        std::printf("%d\n", numerator / zero);
    } else if (mode == "float-divide-by-zero") {
        feenableexcept(FE_DIVBYZERO);
        volatile double numerator = 7;
        volatile double zero = 0;
        std::printf("%f\n", numerator / zero);
    } else if (mode == "int3") {
        asm volatile("int3");
    } else if (mode == "abort" || mode == "abort-while-another-faults") {
        std::abort();
    } else if (mode == "assert") {
        assert(mode == "never");
    } else if (mode == "fortify-abort") {
        // What a fortified string function calls when it finds an overflow: the C library's message, then abort.
        __chk_fail();
    } else if (mode == "abort-at-end") {
        abort_at_end();
    } else if (mode == "uncaught-exception") {
        throw std::runtime_error("the helper gave up");
    } else {
        overflow(0);
    }
}

__attribute__((noinline)) void level2() {
    crash();
    asm volatile("");
}

__attribute__((noinline)) void level1() {
    level2();
    asm volatile("");
}

using LateCall = int (*)(void (*)());
// The libraries' exported calls the passes go through, one after the other.
LateCall lateCalls[20] = {};
int lateCallCount = 0;
int lateLibraryPassesLeft = 0;

// "crashing at N", N the monotonic clock's nanoseconds.
void printCrashingAt() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("crashing at %lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    std::fflush(stdout);
}

__attribute__((noinline)) void pass_through_late_library() {
    if (--lateLibraryPassesLeft > 0) {
        lateCalls[lateLibraryPassesLeft % lateCallCount](pass_through_late_library);
        asm volatile("");
        return;
    }
    printCrashingAt();
    level1();
}

} // extern "C"

// About as many frames in the library as a deep plugin call leaves.
constexpr int lateLibraryPasses = 29;

// Passes through the late libraries in `calls` (one after the other) lateLibraryPasses times, then crashes.
void passThroughLateLibraries(const std::vector<LateCall>& calls) {
    lateCallCount = 0;
    for (LateCall call : calls) {
        lateCalls[lateCallCount++] = call;
    }
    lateLibraryPassesLeft = lateLibraryPasses;
    lateCalls[0](pass_through_late_library);
}

// The test library's exported call, from the copy at `path`, loaded now; exits with status 6 when it cannot be.
LateCall loadLateCall(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(6);
    }
    return reinterpret_cast<LateCall>(dlsym(library, "rdcrash_test_plugin_call"));
}

std::atomic<int> parkedThreads{0};

// Called at the bottom of a parked thread's stack: it stays there until the process ends.
extern "C" __attribute__((noinline)) void park_thread() {
    parkedThreads.fetch_add(1);
    for (;;) {
        pause();
    }
}

void waitForParkedThreads(int count) {
    while (parkedThreads.load() < count) {
        sched_yield();
    }
}

// See "crash-beside-parked-main" above.
[[noreturn]] void crashBesideParkedMain() {
    const LateCall parkIn = loadLateCall(baseDirectory + "/copy/librdcrash_test_plugin.so");
    std::thread([] {
        waitForParkedThreads(1);
        passThroughLateLibraries({loadLateCall(baseDirectory + "/small/librdcrash_test_plugin.so")});
    }).detach();
    parkIn(park_thread);
    std::abort();
}

// Each parked thread stands this many calls deep in the deep test library, through steps of its own.
constexpr int deepThreads = 10;
constexpr int deepThreadSteps = 453;

// See "crash-beside-deep-threads" above.
void crashBesideDeepThreads() {
    void* library = dlopen(DEEP_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(6);
    }
    const auto park = reinterpret_cast<int (*)(int, int, void (*)())>(dlsym(library, "rdcrash_test_deep_park"));
    const auto crashRun = reinterpret_cast<LateCall>(dlsym(library, "crash_run"));
    for (int thread = 0; thread < deepThreads; thread++) {
        std::thread([park, thread] { park(thread * deepThreadSteps, deepThreadSteps - 1, park_thread); }).detach();
    }
    waitForParkedThreads(deepThreads);
    std::thread([crashRun] {
        printCrashingAt();
        crashRun(level1);
    }).join();
}

// See "crash-through-exporting-libraries" above.
void crashThroughExportingLibraries() {
    std::vector<LateCall> calls;
    for (int index = 0; index < 20; index++) {
        const std::string path = baseDirectory + "/exporting-" + std::to_string(index) + ".so";
        std::filesystem::copy_file(EXPORTING_PLUGIN_PATH, path);
        calls.push_back(loadLateCall(path));
    }
    passThroughLateLibraries(calls);
}

// The page-aligned address ranges of the read-only segments of the loaded library at `path` (its written segments
// hold copies of their own, in memory whatever becomes of the file).
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> readOnlySegments(const std::string& path) {
    struct Search {
        const std::string* path;
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
    } search{&path, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* found = static_cast<Search*>(data);
            if (*found->path != info->dlpi_name) {
                return 0;
            }
            const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
            for (int index = 0; index < info->dlpi_phnum; index++) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[index];
                if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) == 0) {
                    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                    found->ranges.emplace_back(start & ~(pageSize - 1), start + segment.p_memsz);
                }
            }
            return 1;
        },
        &search);
    return search.ranges;
}

// Reads a byte of every page of `ranges`, bringing the pages into memory.
void touchPages(const std::vector<std::pair<std::uintptr_t, std::uintptr_t>>& ranges) {
    const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    for (const auto& [start, end] : ranges) {
        for (std::uintptr_t page = start; page < end; page += pageSize) {
            static_cast<void>(*reinterpret_cast<const volatile char*>(page));
        }
    }
}

// How many pages of `ranges` are in memory, asked without touching them (a touch would read them back in).
std::size_t residentPages(const std::vector<std::pair<std::uintptr_t, std::uintptr_t>>& ranges) {
    const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::size_t resident = 0;
    for (const auto& [start, end] : ranges) {
        std::vector<unsigned char> pages((end - start + pageSize - 1) / pageSize);
        if (mincore(reinterpret_cast<void*>(start), end - start, pages.data()) == 0) {
            for (const unsigned char page : pages) {
                resident += page & 1;
            }
        }
    }
    return resident;
}

// See "crash-through-mounted-libraries" above.
void crashThroughMountedLibraries() {
    std::vector<LateCall> calls;
    for (std::string path; std::filesystem::exists(path = baseDirectory + "/mount/lib-" + std::to_string(calls.size())
                                                          + ".so");) {
        calls.push_back(loadLateCall(path));
        touchPages(readOnlySegments(path));
    }
    std::printf("loaded\n");
    std::fflush(stdout);
    while (!std::filesystem::exists(baseDirectory + "/go")) {
        const timespec millisecond{0, 1000L * 1000};
        nanosleep(&millisecond, nullptr);
    }
    passThroughLateLibraries(calls);
}

// See "crash-beside-mounted-library" above.
void crashBesideMountedLibrary() {
    const std::string path = baseDirectory + "/mount/lib-0.so";
    const LateCall parkIn = loadLateCall(path);
    std::thread([parkIn] { parkIn(park_thread); }).detach();
    waitForParkedThreads(1);
    const auto segments = readOnlySegments(path);
    // The tests' FUSE server has the kernel keep no page of a file past a new open of it.
    close(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::printf("loaded %zu\n", residentPages(segments));
    std::fflush(stdout);
    while (!std::filesystem::exists(baseDirectory + "/go")) {
        const timespec millisecond{0, 1000L * 1000};
        nanosleep(&millisecond, nullptr);
    }
    printCrashingAt();
    level1();
}

// The thread's scheduling state letter from /proc ('S' while it sleeps in a system call).
char threadState(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

// Waits until every other thread sleeps in a system call. A sanitizer's allocator is not made whole again in a
// forked child: a thread still setting itself up when the process forks could leave its lock taken there.
void waitUntilOtherThreadsSleep() {
    for (bool settled = false; !settled;) {
        settled = true;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            const pid_t thread = static_cast<pid_t>(std::stol(entry.path().filename().string()));
            settled = settled && (thread == gettid() || threadState(thread) == 'S');
        }
        sched_yield();
    }
}

// Keeps the process on one processor, so that a real-time thread runs the moment it is woken, ahead of the rest.
void useOneProcessor() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
}

// A real-time thread sleeping in pause(): the crash's stop interrupts it, and once the stopped threads are let go
// it ends the process at once (status 5), before the crashing thread takes another step. Returns once it sleeps.
void startThreadThatExitsWhenResumed() {
    std::atomic<pid_t> sleeper{0};
    std::thread([&sleeper] {
        const sched_param priority{1};
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0) {
            std::fprintf(stderr, "sandbox unavailable: no real-time scheduling\n");
            std::_Exit(4);
        }
        sleeper.store(gettid());
        pause();
        std::_Exit(5);
    }).detach();
    while (sleeper.load() == 0 || threadState(sleeper.load()) != 'S') {
        sched_yield();
    }
}

// A delay of up to `limit` microseconds, different in every run.
void sleepRandomly(long limit) {
    std::random_device seed;
    const long microseconds = std::uniform_int_distribution<long>(0, limit)(seed);
    const timespec delay{0, microseconds * 1000};
    nanosleep(&delay, nullptr);
}

std::size_t threadCount() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// For the "-during-exit" modes, which crash once main has returned and exit() runs: in the destructor of this
// object, in a handler registered with atexit() before enabling, or on a worker that this destructor lets go on and
// then waits for. Made before main, both run after everything enabling made was left for exit() to destroy.
std::atomic<bool> workerMayFault{false};

struct CrashDuringExit {
    ~CrashDuringExit() {
        if (mode == "destructor-fault-during-exit") {
            level1();
        } else if (mode == "worker-fault-during-exit") {
            workerMayFault.store(true);
            sleep(5);
        }
    }
} crashDuringExit;

void crashInAtexitHandler() {
    if (mode == "atexit-fault-during-exit") {
        level1();
    }
}

// A thread taking live reports one after another while the main thread crashes at a random moment among them.
void crashAmongLiveReports(const RDCrashReporterConfig& config) {
    std::atomic<bool> started{false};
    std::thread([&started, config] {
        RDCrashReporter reporter("crash-helper", "1.0", std::nullopt, config);
        started.store(true);
        for (int report = 0; report < 1000; ++report) {
            (void)reporter.generateLiveReport();
        }
    }).detach();
    while (!started.load()) {
        sched_yield();
    }
    std::printf("%zu\n", threadCount());
    std::fflush(stdout);
    sleepRandomly(20000);
    level1();
}

void earlierSignalHandler(int signal, siginfo_t*, void*) {
    char line[32];
    const int length = std::snprintf(line, sizeof line, "earlier signal %d\n", signal);
    ssize_t ignored = write(STDOUT_FILENO, line, static_cast<std::size_t>(length));
    (void)ignored;
    ::signal(signal, SIG_DFL);
}

void installEarlierSignalHandler() {
    struct sigaction action {};
    action.sa_sigaction = earlierSignalHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    mode = argv[1];
    baseDirectory = argv[2];
    const auto hasOption = [&](const char* option) {
        for (int index = 3; index < argc; ++index) {
            if (std::strcmp(argv[index], option) == 0) {
                return true;
            }
        }
        return false;
    };
    const bool withReporter = !hasOption("--no-reporter");
    const bool machMode = hasOption("--mach") || hasOption("--mach-alone");
    if (hasOption("--earlier-signal-handler")) {
        installEarlierSignalHandler();
    }
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // A namespace is a thread's own: entered before any other thread starts, the reporter's threads share it.
    if (mode == "late-stripped-library") {
        useDebugFilesOfBaseDirectory();
    }
    if (mode == "exit-when-resumed") {
        useOneProcessor();
    }

    // Threads that exist before enabling: one idle, and for the worker case the one that will overflow.
    const bool otherThreads = !hasOption("--no-other-threads");
    std::thread idle;
    if (otherThreads) {
        idle = std::thread([] {
            for (;;) {
                pause();
            }
        });
    }
    std::thread before;
    if (mode == "overflow-worker-before") {
        before = std::thread([] {
            waitAtBarrier(2);
            level1();
        });
    }
    if (hasOption("--mach") && otherThreads) {
        registerEarlierExceptionHandler(nullptr);
    }
    if (mode == "atexit-fault-during-exit") {
        std::atexit(crashInAtexitHandler);
    }
    if (mode == "sandboxed-before-enabling" || mode == "sandboxed-without-pipes") {
        enterSandbox();
    }
    // A library loaded before enabling and unloaded after it: reports must not list it.
    const bool lateLibrary = mode == "late-library" || mode == "late-stripped-library" || mode == "late-library-copy";
    void* unloaded = lateLibrary ? dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
    const RDCrashReporterConfig config(machMode ? RDCrashSignalHandlerType::Mach : RDCrashSignalHandlerType::BSD, 1,
                                       true, baseDirectory);
    if (withReporter) {
        RDCrashReporter reporter("crash-helper", "1.0", std::nullopt, config);
        const RDCrashReporterCallbacks callbacks{0, nullptr, faultAnotherThread};
        const RDCrashReporterCallbacks faultingCallbacks{0, nullptr, faultInCallback};
        if (mode == "abort-while-another-faults") {
            reporter.setCrashCallbacks(&callbacks);
        } else if (mode == "fault-in-callback") {
            reporter.setCrashCallbacks(&faultingCallbacks);
        }
        std::optional<RDCrashError> error;
        if (!reporter.enableCrashReporter(&error)) {
            std::fprintf(stderr, "enable failed: %s\n", error->localizedDescription().value_or("").c_str());
            return 3;
        }
    }
    if (mode == "sandboxed-after-enabling") {
        enterSandbox();
    }
    if (mode == "overflow-worker-before") {
        waitAtBarrier(2);
        before.join();
    } else if (lateLibrary) {
        // Unloaded, then another loaded after enabling and crashed through: crash <- level2 <- level1 <- the
        // library's static function <- its exported one <- main.
        if (unloaded != nullptr) {
            dlclose(unloaded);
        }
        const std::string path = mode == "late-library"      ? TEST_PLUGIN_PATH
                                 : mode == "late-library-copy" ? baseDirectory + "/copy/librdcrash_test_plugin.so"
                                                               : baseDirectory + "/stripped/librdcrash_test_plugin.so";
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            return 6;
        }
        const auto call = reinterpret_cast<LateCall>(dlsym(library, "rdcrash_test_plugin_call"));
        if (mode == "late-library-copy") {
            passThroughLateLibraries({call});
        } else {
            call(level1);
        }
    } else if (mode == "crash-beside-parked-main") {
        crashBesideParkedMain();
    } else if (mode == "crash-beside-deep-threads") {
        crashBesideDeepThreads();
    } else if (mode == "crash-through-exporting-libraries") {
        crashThroughExportingLibraries();
    } else if (mode == "crash-through-mounted-libraries") {
        crashThroughMountedLibraries();
    } else if (mode == "crash-beside-mounted-library") {
        crashBesideMountedLibrary();
    } else if (mode == "many-late-libraries") {
        const auto copy = [](const std::string& name) {
            const std::filesystem::path path = std::filesystem::path(baseDirectory) / name;
            std::filesystem::copy_file(TEST_PLUGIN_PATH, path);
            return path;
        };
        for (int index = 0; index < 300; index++) {
            const auto path = copy("librdcrash_test_plugin_" + std::to_string(index) + ".so");
            if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
                std::fprintf(stderr, "%s\n", dlerror());
                return 6;
            }
        }
        void* library = dlmopen(LM_ID_NEWLM, copy("librdcrash_test_plugin_namespace.so").c_str(), RTLD_NOW);
        if (library == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            return 6;
        }
        const auto call = reinterpret_cast<int (*)(void (*)())>(dlsym(library, "rdcrash_test_plugin_call"));
        call(level1);
    } else if (mode == "forked-child") {
        // Forked without exec after enabling: the parent prints the child's id and ends; the child waits until it is
        // gone, then crashes as late-library does, through a library loaded since the fork.
        const pid_t parent = getpid();
        waitUntilOtherThreadsSleep();
        const pid_t child = fork();
        if (child != 0) {
            std::printf("%d\n", child);
            std::fflush(stdout);
            _exit(child > 0 ? 0 : 5);
        }
        for (int waited = 0; getppid() == parent && waited < 5000; waited++) {
            const timespec millisecond{0, 1000L * 1000};
            nanosleep(&millisecond, nullptr);
        }
        void* library = dlopen(TEST_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        const auto call = reinterpret_cast<int (*)(void (*)())>(dlsym(library, "rdcrash_test_plugin_call"));
        call(level1);
    } else if (mode == "thread-null-write") {
        RDCrashReporter::startThread([] { level1(); }).join();
    } else if (mode == "overflow-thread-after") {
        RDCrashReporter::startThread([] { level1(); }).join();
    } else if (mode == "overflow-std-thread") {
        std::thread([] { level1(); }).join();
    } else if (mode == "overflow-pthread") {
        pthread_t thread;
        pthread_create(
            &thread, nullptr,
            [](void*) -> void* {
                level1();
                return nullptr;
            },
            nullptr);
        pthread_join(thread, nullptr);
    } else if (mode == "abort-while-another-faults") {
        std::thread([] {
            while (!otherMayFault.load()) {
            }
            *static_cast<volatile int*>(nullptr) = 1;
        }).detach();
        level1();
    } else if (mode == "exit-when-resumed") {
        startThreadThatExitsWhenResumed();
        level1();
    } else if (mode == "live-reports-during-crash") {
        crashAmongLiveReports(config);
    } else if (mode == "worker-fault-while-main-sleeps") {
        std::thread([] {
            sleepRandomly(5000);
            level1();
        }).detach();
        sleep(5);
        return 7;
    } else if (mode == "worker-fault-during-exit") {
        std::thread([] {
            while (!workerMayFault.load()) {
                sched_yield();
            }
            level1();
        }).detach();
    } else if (mode.ends_with("-during-exit")) {
        // The crash comes from exit().
    } else if (mode == "wait-for-signal") {
        std::printf("ready\n");
        std::fflush(stdout);
        sleep(10);
        return 6;
    } else if (mode == "two-threads") {
        std::thread other = RDCrashReporter::startThread([] {
            waitAtBarrier(2);
            level1();
        });
        waitAtBarrier(2);
        level1();
        other.join();
    } else {
        level1();
    }
    // Not reached when the crash happened.
    if (idle.joinable()) {
        idle.detach();
    }
    return 0;
}
