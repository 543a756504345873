#include "Platform/SignalStack/CrashStack.h"
#include "Platform/SignalStack/CallOnStack.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace signalstack {
namespace {

constexpr std::size_t CrashStackSize = 256 * 1024;
// The crash stack, and a second one for a thread that has waited for the first past the time limit: the first's
// holder may still be at work (held up in a handler of the program's) or may have left it for good (a handler that
// jumped out of it). Either way the thread then has the room to write a whole report, or to wait on for the end of
// the one being written; it never goes on where it waited, with too little room.
constexpr int CrashStacks = 2;
// Where a thread waits while another holds the crash stack: the crash's stop of the waiting thread then lands there,
// not on a small stack of its own that already holds its fault's signal frame.
constexpr std::size_t WaitingRoomSize = 16 * 1024;
constexpr int WaitingRooms = 8;
// As long as a second crash waits for the crash stack's holder before it turns to the second crash stack.
constexpr time_t HolderWaitSeconds = 10;

// One mapping, each stack with an inaccessible page below it: the waiting rooms, then the crash stacks. Set once,
// before any handler can need it.
struct Reservation {
    char* mapping;
    std::size_t size;
    stack_t crashStacks[CrashStacks];
    stack_t waitingRooms[WaitingRooms];
};

pthread_once_t s_reserveOnce = PTHREAD_ONCE_INIT;
Reservation s_reservation{};
std::atomic<bool> s_reserved{false};
int s_reserveError = 0;
// The thread running on each crash stack, 0 while none is; the words its waiters sleep on.
std::atomic<std::int32_t> s_holders[CrashStacks]{};
// One bit for each waiting room in use.
std::atomic<unsigned> s_roomsTaken{0};

void reserve() {
    const auto guard = static_cast<std::size_t>(getpagesize());
    const std::size_t size = WaitingRooms * (guard + WaitingRoomSize) + CrashStacks * (guard + CrashStackSize);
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
    for (stack_t& crashStack : s_reservation.crashStacks) {
        carved = carved && carve(CrashStackSize, &crashStack);
    }
    if (!carved) {
        s_reserveError = errno;
        munmap(mapping, size);
        return;
    }
    s_reservation.mapping = static_cast<char*>(mapping);
    s_reservation.size = size;
    s_reserved.store(true, std::memory_order_release);
}

// RUNS-DURING-CRASH: from here on, but blockEverySignal and reserveCrashStack.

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
std::int32_t tryClaim(int stack, std::int32_t self) {
    std::int32_t holder = 0;
    s_holders[stack].compare_exchange_strong(holder, self, std::memory_order_acquire);
    return holder;
}

// Waits while another thread holds the crash stack; a signal meanwhile (the crash's stop of this thread) does not
// end the wait. False past the deadline, when one is given.
bool claimBefore(int stack, std::int32_t self, const timespec* deadline) {
    for (;;) {
        const std::int32_t holder = tryClaim(stack, self);
        if (holder == 0) {
            return true;
        }
        if (syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&s_holders[stack]), FUTEX_WAIT_BITSET_PRIVATE, holder,
                    deadline, nullptr, FUTEX_BITSET_MATCH_ANY) != 0 &&
            errno == ETIMEDOUT) {
            return false;
        }
    }
}

// Once the crash stack is the caller's.
void runOnCrashStack(int stack, void (*work)(void*), void* argument) {
    signalstack_call_on_stack(topOf(s_reservation.crashStacks[stack]), &s_reservation.crashStacks[stack], work,
                              argument);
    s_holders[stack].store(0, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&s_holders[stack]), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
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

struct Delivered {
    void (*handler)(int, siginfo_t*, void*);
    int signal;
    siginfo_t* info;
    void* context;
};

// The handler's action blocks every signal at delivery, so that nothing lands on a small stack of the thread's own
// before the handler has left it; this lets in again what the handler would have let in: all but what the
// interrupted code blocked and the signal itself.
void letSignalsIn(const Delivered& delivered) {
    std::uint64_t mask = 0;
    std::memcpy(&mask, &static_cast<const ucontext_t*>(delivered.context)->uc_sigmask, sizeof mask);
    mask |= std::uint64_t{1} << (delivered.signal - 1);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
}

// Where the handler has its room: a signal meanwhile lands here.
void handleDelivered(void* argument) {
    const auto* delivered = static_cast<const Delivered*>(argument);
    letSignalsIn(*delivered);
    delivered->handler(delivered->signal, delivered->info, delivered->context);
}

struct Waiting {
    Delivered* delivered;
    std::int32_t self;
    // In a waiting room, signals are let in for the wait; on the thread's own stack, only on the crash stack.
    bool inRoom;
};

// For the crash stack, then, past the time limit, for the second one, without a limit: its holder came there the
// same way, and its handler, which has the room it needs, ends the process or returns.
void waitThenRun(void* argument) {
    const auto* waiting = static_cast<const Waiting*>(argument);
    if (waiting->inRoom) {
        letSignalsIn(*waiting->delivered);
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += HolderWaitSeconds;
    const int stack = claimBefore(0, waiting->self, &deadline) ? 0 : 1;
    if (stack == 1) {
        claimBefore(1, waiting->self, nullptr);
    }
    runOnCrashStack(stack, handleDelivered, waiting->delivered);
}

} // namespace

void blockEverySignal(struct sigaction* action) {
    sigfillset(&action->sa_mask);
}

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
    Delivered delivered{handler, signal, info, rawContext};
    if (roomy || !s_reserved.load(std::memory_order_acquire) || onReservation(here)) {
        handleDelivered(&delivered);
        return;
    }
    const auto self = static_cast<std::int32_t>(syscall(SYS_gettid));
    const std::int32_t holder = tryClaim(0, self);
    if (holder == 0) {
        runOnCrashStack(0, handleDelivered, &delivered);
        return;
    }
    // The holder itself: a signal it got while the switch of its alternate stack was refused.
    if (holder == self) {
        handleDelivered(&delivered);
        return;
    }
    const int room = takeWaitingRoom();
    Waiting waiting{&delivered, self, room >= 0};
    if (room < 0) {
        // Waits where it is, on a stack that holds its fault's signal frame and may have room for no other: every
        // signal stays blocked until the crash stack is this thread's.
        waitThenRun(&waiting);
        return;
    }
    signalstack_call_on_stack(topOf(s_reservation.waitingRooms[room]), &s_reservation.waitingRooms[room],
                              waitThenRun, &waiting);
    leaveWaitingRoom(room);
}

} // namespace signalstack
