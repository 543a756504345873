// A program that crashes in a deep call chain crossing libc (a qsort callback) and walks its stack from its
// SIGSEGV handler three ways: with the frame walker from the handler's own registers (across the signal frame),
// with the frame walker from the signal's machine context, and with libunwind. It writes the return addresses to
// the file named by its argument, then stops in debugger_stop() so that a debugger can print its own backtrace.
// With --blocked-thread it instead walks another thread, blocked in read() a few calls deep, from the registers a
// report writer's stop of the other threads collects, and stops in debugger_stop() with that thread still blocked;
// the thread's kernel id is in blocked_thread_id.
// Usage: unwind-target OUTPUT [--blocked-thread]

#define UNW_LOCAL_ONLY
#include "RDCrashReporter/Source/Async/RDFrameWalker.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"

#include <libunwind.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int kMaxFrames = 128;
const char* s_output = nullptr;
rdcrash_async_image_list s_images;
int* volatile s_nowhere = nullptr;
volatile int s_sink = 0;

struct Walk {
    std::uint64_t pcs[kMaxFrames];
    int count = 0;
};
Walk s_ours;
Walk s_fromContext;
Walk s_libunwind;
Walk s_blocked;
int s_pipe[2];

// Walks an initialised cursor to its end and frees it.
void walkFrom(rdframe_cursor* cursor, Walk* walk) {
    while (walk->count < kMaxFrames && rdframe_cursor_next(cursor) == RDFRAME_OK) {
        std::uint64_t pc = 0;
        rdframe_cursor_get_reg(cursor, RDCRASH_REG_PC, &pc);
        walk->pcs[walk->count++] = pc;
    }
    rdframe_cursor_free(cursor);
}

void walkWithCursor(const rdcrash_async_thread_state* state, Walk* walk) {
    rdframe_cursor cursor;
    rdframe_cursor_init(&cursor, rdcrash_async_task_self(), state, &s_images);
    walkFrom(&cursor, walk);
}

rdcrash_error_t walkCurrent(rdcrash_async_thread_state* state, void*) {
    walkWithCursor(state, &s_ours);
    return RDCRASH_ERR_NONE;
}

void writeWalk(std::FILE* file, const char* name, const Walk& walk) {
    for (int index = 0; index < walk.count; index++) {
        std::fprintf(file, "%s 0x%llx\n", name, static_cast<unsigned long long>(walk.pcs[index]));
    }
}

} // namespace

// The debugger's breakpoint; everything is recorded by then.
extern "C" __attribute__((noinline)) void debugger_stop() {
    s_sink = s_sink + 1;
}

extern "C" __attribute__((noinline)) void stop_here() {
    s_sink = s_sink + 1;
    // The three walks start here, so their frames from the caller on can be compared with the debugger's.
    rdcrash_async_thread_state_current(walkCurrent, nullptr);
    unw_context_t context;
    unw_cursor_t cursor;
    unw_getcontext(&context);
    unw_init_local(&cursor, &context);
    do {
        unw_word_t pc = 0;
        unw_get_reg(&cursor, UNW_REG_IP, &pc);
        s_libunwind.pcs[s_libunwind.count++] = pc;
    } while (s_libunwind.count < kMaxFrames && unw_step(&cursor) > 0);

    std::FILE* file = std::fopen(s_output, "w");
    writeWalk(file, "ours", s_ours);
    writeWalk(file, "context", s_fromContext);
    writeWalk(file, "libunwind", s_libunwind);
    std::fclose(file);
    debugger_stop();
    s_sink = s_sink + 1;
}

extern "C" __attribute__((noinline)) void on_crash(int, siginfo_t*, void* machine) {
    rdcrash_async_thread_state state;
    rdcrash_async_thread_state_mcontext_init(&state, static_cast<const ucontext_t*>(machine));
    walkWithCursor(&state, &s_fromContext);
    stop_here();
    _exit(0);
}

extern "C" __attribute__((noinline)) int compare_and_crash(const void* left, const void* right) {
    if (*static_cast<const int*>(left) == 7) {
        // A real store through the null pointer, which no sanitizer intercepts before the fault.
        asm volatile("movl $1, (%0)" : : "r"(s_nowhere) : "memory");
    }
    return *static_cast<const int*>(left) - *static_cast<const int*>(right);
}

extern "C" __attribute__((noinline)) int sort_values() {
    int values[16];
    for (int index = 0; index < 16; index++) {
        values[index] = (index * 7) % 16;
    }
    std::qsort(values, 16, sizeof values[0], compare_and_crash);
    return values[0] + s_sink;
}

// Work after the call keeps every level on the stack.
extern "C" __attribute__((noinline)) int descend(int depth) {
    if (depth == 0) {
        return sort_values() + s_sink;
    }
    return descend(depth - 1) + depth + s_sink;
}

extern "C" {
volatile pid_t blocked_thread_id = 0;
}

extern "C" __attribute__((noinline)) int block_in_read(int depth) {
    if (depth == 0) {
        blocked_thread_id = gettid();
        char byte = 0;
        return static_cast<int>(read(s_pipe[0], &byte, 1)) + s_sink;
    }
    return block_in_read(depth - 1) + depth + s_sink;
}

// True once the thread waits in the read system call (number 0 in the kernel's list of its current call).
bool waitsInRead(pid_t thread) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(thread));
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    char call[16] = "";
    const bool read = std::fscanf(file, "%15s", call) == 1 && std::strcmp(call, "0") == 0;
    std::fclose(file);
    return read;
}

int walkBlockedThread() {
    if (pipe(s_pipe) != 0 || !rdcrash_thread_suspension_prepare()) {
        return 3;
    }
    pthread_t thread;
    pthread_create(
        &thread, nullptr, [](void*) -> void* { return reinterpret_cast<void*>(block_in_read(6)); }, nullptr);
    for (int waited = 0; blocked_thread_id == 0 || !waitsInRead(blocked_thread_id); ++waited) {
        if (waited == 10000) {
            return 4;
        }
        const timespec millisecond{0, 1000 * 1000};
        nanosleep(&millisecond, nullptr);
    }
    static rdcrash_thread_suspension suspension;
    rdcrash_thread_suspension_stop_others(&suspension);
    rdframe_cursor cursor;
    const rdframe_status_t status =
        rdframe_cursor_thread_init(&cursor, rdcrash_async_task_self(), blocked_thread_id, &suspension, &s_images);
    if (status == RDFRAME_OK) {
        walkFrom(&cursor, &s_blocked);
    }
    rdcrash_thread_suspension_resume(&suspension);
    std::FILE* file = std::fopen(s_output, "w");
    writeWalk(file, "blocked", s_blocked);
    std::fclose(file);
    // Blocked again in the same read, as the debugger will find it.
    for (int waited = 0; !waitsInRead(blocked_thread_id) && waited < 10000; ++waited) {
        const timespec millisecond{0, 1000 * 1000};
        nanosleep(&millisecond, nullptr);
    }
    debugger_stop();
    _exit(status == RDFRAME_OK ? 0 : 5);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    s_output = argv[1];
    rdcrash_nasync_image_list_init(&s_images, rdcrash_async_task_self());
    rdcrash_nasync_image_list_sync_loaded(&s_images);
    if (argc == 3 && std::strcmp(argv[2], "--blocked-thread") == 0) {
        return walkBlockedThread();
    }
    struct sigaction action = {};
    action.sa_sigaction = on_crash;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
    return descend(12);
}
