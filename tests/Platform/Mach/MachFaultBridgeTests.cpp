// Real faults in forked children: the bridge turns each into the exception request the original kernel sends,
// the faulting thread waits for the reply, and the reply decides between resuming and the signal's own end.

#include "Platform/Mach/Mach.h"

#include "Support/ChildProgram.h"
#include "Support/ForkedChild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>


// The sanitizers would stop these deliberate faults first, and end the process by exiting instead of by the signal.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}

namespace {

void report(int descriptor, const std::string& text) {
    EXPECT_EQ(write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

template <typename Value>
Value at(const std::uint8_t* bytes, std::size_t offset) {
    Value value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// A port with a send right, registered for the task's masked exceptions.
mach_port_t registerTaskPort(exception_mask_t mask, exception_behavior_t behavior) {
    mach_port_t port = MACH_PORT_NULL;
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
    mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND);
    task_set_exception_ports(mach_task_self(), mask, port, behavior, x86_THREAD_STATE64);
    return port;
}

// Set once a server of failingServer runs.
std::atomic<bool> s_serverRuns{false};

// Answers one request with 64-bit codes by reporting "type code0 code1" and failing it.
std::thread failingServer(mach_port_t port, int descriptor) {
    return std::thread([port, descriptor] {
        s_serverRuns.store(true);
        alignas(8) std::uint8_t buffer[4096];
        auto* request = reinterpret_cast<mach_msg_header_t*>(buffer);
        if (mach_msg(request, MACH_RCV_MSG, 0, sizeof buffer, port, 0, MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
            return;
        }
        char line[96];
        std::snprintf(line, sizeof line, "%d %lld %lld", at<std::int32_t>(buffer, 60),
                      static_cast<long long>(at<std::int64_t>(buffer, 68)),
                      static_cast<long long>(at<std::int64_t>(buffer, 76)));
        report(descriptor, line);
        mach_exception_reply(request, KERN_FAILURE);
    });
}

struct FaultCase {
    const char* name;
    void (*fault)();
    int signal;
    const char* expected;
};

__attribute__((no_sanitize("undefined"))) void readNull() {
    // Through a volatile pointer, so the compiler cannot see the null and drop or replace the read.
    volatile int* volatile pointer = nullptr;
    const int value = *pointer;
    (void)value;
}

__attribute__((no_sanitize("undefined"))) void writeReadOnly() {
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

__attribute__((no_sanitize("undefined"))) void divideByZero() {
    // Both operands volatile: a constant dividend lets the compiler replace the division by comparisons.
    volatile int dividend = 7;
    volatile int zero = 0;
    volatile int result = dividend / zero;
    (void)result;
}

void badInstruction() {
    asm volatile("ud2");
}

void breakpoint() {
    asm volatile("int3");
}

TEST(MachFaultBridge, EachFaultBecomesTheOriginalKernelsExceptionAndAFailedReplyEndsByTheSignal) {
    const FaultCase cases[] = {
        {"null read", readNull, SIGSEGV, "1 1 0"},
        {"write to a read-only page", writeReadOnly, SIGSEGV, "1 2 "},
        {"integer division by zero", divideByZero, SIGFPE, "3 1 0"},
        {"invalid instruction", badInstruction, SIGILL, "2 1 0"},
        {"breakpoint", breakpoint, SIGTRAP, "6 2 "},
    };
    for (const FaultCase& fault : cases) {
        SCOPED_TRACE(fault.name);
        const ForkedChildResult result = runInForkedChild([&](int descriptor) {
            const mach_port_t port = registerTaskPort(EXC_MASK_ALL, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES);
            std::thread server = failingServer(port, descriptor);
            fault.fault();
            report(descriptor, " survived");
            server.join();
        });
        ASSERT_TRUE(WIFSIGNALED(result.status)) << result.report;
        EXPECT_EQ(WTERMSIG(result.status), fault.signal);
        EXPECT_EQ(result.report.rfind(fault.expected, 0), 0U) << result.report;
    }
}

void ownSegvHandler(int) {
    static const char text[] = "own handler";
    ssize_t ignored = write(3, text, sizeof text - 1);
    (void)ignored;
    _exit(3);
}

TEST(MachFaultBridge, WithoutARegistrationForTheFaultTheEarlierSignalHandlerRuns) {
    const ForkedChildResult result = runInForkedChild([](int descriptor) {
        dup2(descriptor, 3);
        signal(SIGSEGV, ownSegvHandler);
        registerTaskPort(EXC_MASK_ARITHMETIC, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES);
        readNull();
    });
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 3);
    EXPECT_EQ(result.report, "own handler");
}

// The ends of a forked grandchild, waited for at most ten seconds (then killed): "hung", or its exit status or signal.
std::string endOfChild(pid_t child) {
    const std::optional<int> status = waitStatusWithin(child, std::chrono::seconds(10));
    if (!status) {
        return "hung";
    }
    return WIFEXITED(*status) ? "exit " + std::to_string(WEXITSTATUS(*status))
                              : "signal " + std::to_string(WTERMSIG(*status));
}

// A child forked without exec has no thread receiving on the port its parent registered: its fault is not raised
// there, where no reply would ever come, but goes on to the signal handler installed before the bridge. A right the
// child receives on is its own again.
TEST(MachFaultBridge, AForkedChildsFaultSkipsARegistrationWhoseReceiverStayedInTheParent) {
    const ForkedChildResult result = runInForkedChild([](int descriptor) {
        dup2(descriptor, 3);
        signal(SIGSEGV, ownSegvHandler);
        const mach_port_t port = registerTaskPort(EXC_MASK_ALL, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES);
        std::thread server = failingServer(port, descriptor);
        server.detach();
        // Once the server runs: a sanitizer's allocator is not made whole again in a forked child, and a thread still
        // setting itself up when the process forks could leave its lock taken there.
        while (!s_serverRuns.load()) {
            sched_yield();
        }
        const pid_t faulting = fork();
        if (faulting == 0) {
            readNull();
            _exit(0);
        }
        report(descriptor, ", " + endOfChild(faulting));
        const pid_t receiving = fork();
        if (receiving == 0) {
            alignas(8) std::uint8_t buffer[256];
            auto* message = reinterpret_cast<mach_msg_header_t*>(buffer);
            const bool received = mach_msg(message, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, port, 0,
                                           MACH_PORT_NULL) == MACH_RCV_TIMED_OUT;
            mach_msg_header_t own{};
            own.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
            own.msgh_size = sizeof own;
            own.msgh_remote_port = port;
            _exit(received && mach_msg(&own, MACH_SEND_MSG, sizeof own, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL)
                                  == MACH_MSG_SUCCESS
                      ? 0
                      : 1);
        }
        report(descriptor, ", " + endOfChild(receiving));
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(result.report, "own handler, exit 3, exit 0");
}

TEST(MachFaultBridge, ASignalSentByAProcessIsNoException) {
    const ForkedChildResult result = runInForkedChild([](int descriptor) {
        const mach_port_t port = registerTaskPort(EXC_MASK_ALL, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES);
        std::thread server = failingServer(port, descriptor);
        server.detach();
        kill(getpid(), SIGSEGV);
        pause();
    });
    ASSERT_TRUE(WIFSIGNALED(result.status));
    EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
    EXPECT_EQ(result.report, "");
}

// Answers `requests` bad-instruction requests of a state handler with the faulting thread moved past its ud2.
std::thread movingPastServer(mach_port_t port, int requests) {
    return std::thread([port, requests] {
        for (int answered = 0; answered < requests; answered++) {
            alignas(8) std::uint8_t buffer[4096];
            auto* request = reinterpret_cast<mach_msg_header_t*>(buffer);
            if (mach_msg(request, MACH_RCV_MSG, 0, sizeof buffer, port, 0, MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
                return;
            }
            // Request: NDR at 24, type 32, count 36, two 32-bit codes, flavour 48, state count 52, state 56.
            const auto count = at<std::uint32_t>(buffer, 52);
            struct {
                struct {
                    mach_msg_header_t header;
                    NDR_record_t ndr;
                    kern_return_t code;
                } base;
                thread_state_flavor_t flavor;
                mach_msg_type_number_t count;
                natural_t state[x86_THREAD_STATE64_COUNT];
            } reply{};
            std::memcpy(reply.state, buffer + 56, sizeof reply.state);
            std::uint64_t rip;
            std::memcpy(&rip, &reply.state[32], sizeof rip);
            rip += 2; // past ud2
            std::memcpy(&reply.state[32], &rip, sizeof rip);
            reply.base.header.msgh_bits = MACH_MSGH_BITS_REMOTE(request->msgh_bits);
            reply.base.header.msgh_size = sizeof reply;
            reply.base.header.msgh_remote_port = request->msgh_remote_port;
            reply.base.header.msgh_id = request->msgh_id + 100;
            reply.base.ndr = NDR_record;
            reply.base.code = count == x86_THREAD_STATE64_COUNT ? KERN_SUCCESS : KERN_FAILURE;
            reply.flavor = at<thread_state_flavor_t>(buffer, 48);
            reply.count = count;
            mach_msg(&reply.base.header, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
        }
    });
}

TEST(MachFaultBridge, AStateHandlerThatMovesPastTheFaultResumesTheThread) {
    const ForkedChildResult result = runInForkedChild([](int descriptor) {
        const mach_port_t port = registerTaskPort(EXC_MASK_BAD_INSTRUCTION, EXCEPTION_STATE);
        std::thread server = movingPastServer(port, 1);
        badInstruction();
        report(descriptor, "resumed");
        server.join();
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << result.report;
    EXPECT_EQ(result.report, "resumed");
}

// A runtime may give a thread a signal stack of this system's SIGSTKSZ, too small for the bridge: the fault is
// raised all the same, the thread resumes with the state of the reply and its own stack, and its next fault is
// raised again.
TEST(MachFaultBridge, AThreadWhoseOwnSignalStackIsTooSmallForTheBridgeRaisesEachFaultAndResumes) {
    const ForkedChildResult result = runInForkedChild([](int descriptor) {
        const mach_port_t port = registerTaskPort(EXC_MASK_BAD_INSTRUCTION, EXCEPTION_STATE);
        std::thread server = movingPastServer(port, 2);
        std::thread([descriptor] {
            // An inaccessible page below, so that a handler needing more meets it.
            const auto page = static_cast<std::size_t>(getpagesize());
            constexpr std::size_t size = 8 * 1024;
            auto* memory = static_cast<char*>(
                mmap(nullptr, page + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            mprotect(memory, page, PROT_NONE);
            stack_t own{};
            own.ss_sp = memory + page;
            own.ss_size = size;
            sigaltstack(&own, nullptr);
            badInstruction();
            stack_t after{};
            sigaltstack(nullptr, &after);
            const bool ownStack = after.ss_sp == own.ss_sp && after.ss_flags == 0;
            report(descriptor, ownStack ? "resumed on own stack" : "resumed on another stack");
            badInstruction();
            report(descriptor, ", resumed");
        }).join();
        server.join();
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << result.report;
    EXPECT_EQ(result.report, "resumed on own stack, resumed");
}

} // namespace
