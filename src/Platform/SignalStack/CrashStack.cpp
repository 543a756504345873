#include "Platform/SignalStack/CrashStack.h"
#include "Platform/SignalStack/CallOnStack.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace signalstack {
namespace {

constexpr std::size_t CrashStackSize = 256 * 1024;
// Where a thread waits while another holds the crash stack: the crash's stop of the waiting thread then lands there,
// not on a small stack of its own that already holds its fault's signal frame.
constexpr std::size_t WaitingRoomSize = 16 * 1024;
constexpr int WaitingRooms = 8;
// As long as a second crash waits for the first to end the process: past it, the holder is taken to have left the
// stack for good (a handler that jumped out of it).
constexpr time_t HolderWaitSeconds = 10;

// One mapping, each stack with an inaccessible page below it: the waiting rooms, then the crash stack. Set once,
// before any handler can need it.
struct Reservation {
    char* mapping;
    std::size_t size;
    stack_t crashStack;
    stack_t waitingRooms[WaitingRooms];
};

pthread_once_t s_reserveOnce = PTHREAD_ONCE_INIT;
Reservation s_reservation{};
std::atomic<bool> s_reserved{false};
int s_reserveError = 0;
// The thread running on the crash stack, 0 while none is; the word its waiters sleep on.
std::atomic<std::int32_t> s_holder{0};
// One bit for each waiting room in use.
std::atomic<unsigned> s_roomsTaken{0};

void reserve() {
    const auto guard = static_cast<std::size_t>(getpagesize());
    const std::size_t size = WaitingRooms * (guard + WaitingRoomSize) + guard + CrashStackSize;
    void* mapping =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        s_reserveError = errno;
        return;
    }
    auto* next = static_cast<char*>(mapping);
    const auto carve = [&](std::size_t stackSize, stack_t* stack) {
        if (mprotect(next, guard, PROT_NONE) != 0) {
            return false;
        }
        stack->ss_sp = next + guard;
        stack->ss_size = stackSize;
        next += guard + stackSize;
        return true;
    };
    bool carved = true;
    for (stack_t& room : s_reservation.waitingRooms) {
        carved = carved && carve(WaitingRoomSize, &room);
    }
    if (!carved || !carve(CrashStackSize, &s_reservation.crashStack)) {
        s_reserveError = errno;
        munmap(mapping, size);
        return;
    }
    s_reservation.mapping = static_cast<char*>(mapping);
    s_reservation.size = size;
    s_reserved.store(true, std::memory_order_release);
}

// RUNS-DURING-CRASH: from here on, but reserveCrashStack.

bool onAlternateStack(const stack_t& stack, std::uintptr_t address) {
    const auto bottom = reinterpret_cast<std::uintptr_t>(stack.ss_sp);
    return (stack.ss_flags & SS_DISABLE) == 0 && address >= bottom && address - bottom < stack.ss_size;
}

bool onReservation(std::uintptr_t address) {
    const auto start = reinterpret_cast<std::uintptr_t>(s_reservation.mapping);
    return address >= start && address - start < s_reservation.size;
}

void* topOf(const stack_t& stack) {
    return static_cast<char*>(stack.ss_sp) + stack.ss_size;
}

// 0 once this thread holds the crash stack; else the holder's id.
std::int32_t tryClaim(std::int32_t self) {
    std::int32_t holder = 0;
    s_holder.compare_exchange_strong(holder, self, std::memory_order_acquire);
    return holder;
}

// Waits while another thread holds the crash stack; a signal meanwhile (the crash's stop of this thread) does not
// end the wait. False past the time limit.
bool claimWithinLimit(std::int32_t self) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += HolderWaitSeconds;
    for (;;) {
        const std::int32_t holder = tryClaim(self);
        if (holder == 0) {
            return true;
        }
        if (syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&s_holder), FUTEX_WAIT_BITSET_PRIVATE, holder,
                    &deadline, nullptr, FUTEX_BITSET_MATCH_ANY) != 0 &&
            errno == ETIMEDOUT) {
            return false;
        }
    }
}

void runOnCrashStack(void (*work)(void*), void* argument) {
    signalstack_call_on_stack(topOf(s_reservation.crashStack), &s_reservation.crashStack, work, argument);
    s_holder.store(0, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&s_holder), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// -1 when every room is in use.
int takeWaitingRoom() {
    unsigned taken = s_roomsTaken.load(std::memory_order_relaxed);
    for (int room = 0; room < WaitingRooms; room++) {
        const unsigned bit = 1U << room;
        if ((taken & bit) == 0 && ((taken = s_roomsTaken.fetch_or(bit, std::memory_order_acquire)) & bit) == 0) {
            return room;
        }
    }
    return -1;
}

void leaveWaitingRoom(int room) {
    s_roomsTaken.fetch_and(~(1U << room), std::memory_order_release);
}

struct Waiting {
    void (*work)(void*);
    void* argument;
    std::int32_t self;
};

// Past the time limit the work runs where the thread waited.
void waitThenRun(void* waiting) {
    const auto* call = static_cast<const Waiting*>(waiting);
    if (claimWithinLimit(call->self)) {
        runOnCrashStack(call->work, call->argument);
    } else {
        call->work(call->argument);
    }
}

struct Delivered {
    void (*handler)(int, siginfo_t*, void*);
    int signal;
    siginfo_t* info;
    void* context;
};

// RUNS-DURING-CRASH
void handleDelivered(void* argument) {
    const auto* delivered = static_cast<const Delivered*>(argument);
    delivered->handler(delivered->signal, delivered->info, delivered->context);
}

} // namespace

bool reserveCrashStack() {
    pthread_once(&s_reserveOnce, reserve);
    errno = s_reserveError;
    return s_reserved.load(std::memory_order_acquire);
}

void runWithStackRoom(int signal, siginfo_t* info, void* rawContext, std::size_t needed,
                      void (*handler)(int, siginfo_t*, void*)) {
    const auto* context = static_cast<const ucontext_t*>(rawContext);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const stack_t& given = context->uc_stack;
    const bool roomy =
        !onAlternateStack(given, here) || here - reinterpret_cast<std::uintptr_t>(given.ss_sp) >= needed;
    if (roomy || !s_reserved.load(std::memory_order_acquire) || onReservation(here)) {
        handler(signal, info, rawContext);
        return;
    }
    const auto self = static_cast<std::int32_t>(syscall(SYS_gettid));
    const std::int32_t holder = tryClaim(self);
    Delivered delivered{handler, signal, info, rawContext};
    if (holder == 0) {
        runOnCrashStack(handleDelivered, &delivered);
        return;
    }
    // The holder itself: a signal it got while the switch of its alternate stack was refused.
    if (holder == self) {
        handler(signal, info, rawContext);
        return;
    }
    Waiting waiting{handleDelivered, &delivered, self};
    const int room = takeWaitingRoom();
    if (room < 0) {
        waitThenRun(&waiting);
        return;
    }
    signalstack_call_on_stack(topOf(s_reservation.waitingRooms[room]), &s_reservation.waitingRooms[room],
                              waitThenRun, &waiting);
    leaveWaitingRoom(room);
}

} // namespace signalstack
