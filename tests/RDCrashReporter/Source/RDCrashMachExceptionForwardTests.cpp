/*
 * These tests drive two halves of exception chaining: swapping a registration in while getting the
 * earlier one back, and raising an exception again on that earlier one. The port-set tests
 * register on the test process itself and check masks, port names and send-right counts. The
 * forwarding test plays the remote handler by hand, reading the raw request and replying to it.
 * The last test joins both halves in forked children, where a real fault travels from the kernel
 * to the server, on to the earlier handler, and finally becomes a signal.
 */
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionForward.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionPortSet.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionServer.h"

#include "Support/ForkedChild.h"
#include "Support/MachTestPorts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>


// The sanitizers would stop these deliberate faults first, and end the process by exiting instead of by the signal.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}

namespace {

// In milliseconds, and only an upper bound: a message that never comes fails the test instead of
// hanging it.
constexpr mach_msg_timeout_t ArrivalWait = 5000;

// A task holds its send rights to one port under a single name with a reference count, so a leaked
// or over-released right shows up as a wrong number here.
mach_port_urefs_t sendRefs(mach_port_t port) {
    mach_port_urefs_t refs = 0;
    EXPECT_EQ(mach_port_get_refs(mach_task_self(), port, MACH_PORT_RIGHT_SEND, &refs), KERN_SUCCESS);
    return refs;
}

// Clears every task registration a test made, so the next test starts from none.
struct TaskRegistrationsCleared {
    // As the first local of a test it is destroyed last, and it also runs when a failed ASSERT
    // returns early.
    ~TaskRegistrationsCleared() {
        task_set_exception_ports(mach_task_self(), EXC_MASK_ALL, MACH_PORT_NULL, EXCEPTION_DEFAULT, 0);
    }
};

TEST(MachExceptionPortSet, RegistrationSwapHandsBackThePreviousSetWithItsReferences) {
    TaskRegistrationsCleared cleared;
    TestReceivePort earlier;
    TestReceivePort ours;
    // Only bad access gets an earlier handler. The swap below also covers software exceptions, so
    // it has to hand back one filled entry and one with a null port.
    ASSERT_EQ(task_set_exception_ports(mach_task_self(), EXC_MASK_BAD_ACCESS, earlier.name(), EXCEPTION_STATE, 4),
              KERN_SUCCESS);
    const RDCrashMachExceptionPort registration(ours.name(), EXC_MASK_BAD_ACCESS | EXC_MASK_SOFTWARE,
                                                EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES, 4);
    // One reference belongs to the test port and the second was taken by the registration object,
    // before anything is registered.
    EXPECT_EQ(sendRefs(ours.name()), 2U);
    std::shared_ptr<RDCrashMachExceptionPortSet> previous;
    std::optional<RDCrashError> error;
    ASSERT_TRUE(registration.registerForTask(mach_task_self(), &previous, &error));
    ASSERT_NE(previous, nullptr);
    // The copy holds bare port names without references of its own: the count below is 2 while set
    // and copy both exist, and falls to 1 once the set goes. Whoever uses the copy must therefore
    // keep the set alive.
    const rdcrash_mach_exception_port_set copy = previous->asyncSafeRepresentation();
    ASSERT_EQ(copy.count, 2U);
    EXPECT_EQ(copy.masks[0], EXC_MASK_BAD_ACCESS);
    EXPECT_EQ(copy.ports[0], earlier.name());
    EXPECT_EQ(copy.behaviors[0], EXCEPTION_STATE);
    EXPECT_EQ(copy.flavors[0], 4);
    EXPECT_EQ(copy.masks[1], EXC_MASK_SOFTWARE);
    EXPECT_EQ(copy.ports[1], MACH_PORT_NULL);
    ASSERT_EQ(previous->set().size(), 2U);
    EXPECT_EQ(previous->set()[0]->server_port(), earlier.name());
    // The port object holds the one reference the swap handed back.
    EXPECT_EQ(sendRefs(earlier.name()), 2U);
    previous.reset();
    EXPECT_EQ(sendRefs(earlier.name()), 1U);

    // The kernel merges exception types that share port, behavior and flavor, so both of our types
    // come back as one entry. The count has only a lower bound because types without our handler
    // may add entries.
    const auto current = RDCrashMachExceptionPort::exceptionPortsForTask(mach_task_self(), EXC_MASK_ALL, &error);
    ASSERT_NE(current, nullptr);
    ASSERT_GE(current->asyncSafeRepresentation().count, 1U);
    EXPECT_EQ(current->asyncSafeRepresentation().ports[0], ours.name());
    EXPECT_EQ(current->asyncSafeRepresentation().masks[0], EXC_MASK_BAD_ACCESS | EXC_MASK_SOFTWARE);

    // A null thread makes the kernel call fail. The result is then empty and the reason arrives
    // through the error argument, which the next failing call overwrites with its own.
    EXPECT_FALSE(RDCrashMachExceptionPort::exceptionPortsForThread(MACH_PORT_NULL, EXC_MASK_ALL, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Failed to fetch mach exception ports");
    EXPECT_FALSE(registration.registerForThread(MACH_PORT_NULL, nullptr, &error));
    EXPECT_EQ(error->localizedDescription(), "Failed to swap mach exception ports");
    EXPECT_EQ(error->underlyingError()->domain(), "NSMachErrorDomain");
}

// The DeathTest suffix makes GoogleTest run this suite before the others, since death tests fork
// and are best started while few threads exist.
TEST(MachExceptionPortSetDeathTest, MoreEntriesThanExceptionTypesIsAProgrammingError) {
    RDCrashMachExceptionPortSet::Ports ports;
    // Fifteen is one above the limit of 14. Null ports will do, because the size alone should end
    // the process.
    for (int index = 0; index < 15; index++) {
        ports.push_back(std::make_shared<RDCrashMachExceptionPort>(MACH_PORT_NULL, 0, EXCEPTION_DEFAULT, 0));
    }
    EXPECT_DEATH(RDCrashMachExceptionPortSet{ports}, "Set size of 15 exceeds EXC_TYPES_COUNT \\(14\\)");
    rdcrash_mach_exception_port_set representation{};
    representation.count = 15;
    EXPECT_DEATH(RDCrashMachExceptionPortSet{representation}, "Count of 15 exceeds EXC_TYPES_COUNT \\(14\\)");
}

// Entries are packed from index 0 in the order given, which is the order forwarding searches. The
// loop does not check the limit, so a list must fit the arrays; the longest one here has three
// entries.
rdcrash_mach_exception_port_set portSet(std::initializer_list<std::tuple<exception_mask_t, mach_port_t, int>> entries) {
    rdcrash_mach_exception_port_set set{};
    for (const auto& [mask, port, behavior] : entries) {
        set.masks[set.count] = mask;
        set.ports[set.count] = port;
        set.behaviors[set.count] = behavior;
        set.flavors[set.count] = x86_THREAD_STATE64;
        set.count++;
    }
    return set;
}

TEST(MachExceptionForward, OnlyTheFirstMatchingValidRegistrationWithClassicCodesIsRaised) {
    TestReceivePort first;
    TestReceivePort second;
    const mach_exception_data_type_t codes[2] = {KERN_INVALID_ADDRESS, 0x123456789abc};
    // mach_thread_self adds a reference to the thread's port, which the last line of the test
    // gives back.
    const thread_t thread = mach_thread_self();
    auto forward = [&](const rdcrash_mach_exception_port_set& set) {
        // Forwarding blocks until the handler replies, so it runs on another thread while this one
        // acts as the handler. The set is captured by value because callers pass a temporary that
        // is gone before the task ends.
        return std::async(std::launch::async, [&, set] {
            return RDCrashMachExceptionForward(mach_task_self(), thread, EXC_BAD_ACCESS, codes, 2, &set);
        });
    };

    // Nothing matches: a dead or null port, another exception's mask.
    EXPECT_EQ(forward(portSet({{EXC_MASK_BAD_ACCESS, MACH_PORT_DEAD, EXCEPTION_DEFAULT},
                               {EXC_MASK_BAD_ACCESS, MACH_PORT_NULL, EXCEPTION_DEFAULT},
                               {EXC_MASK_ARITHMETIC, first.name(), EXCEPTION_DEFAULT}}))
                  .get(),
              KERN_FAILURE);
    // A handler that wants 64-bit codes is not given the exception.
    EXPECT_EQ(forward(portSet({{EXC_MASK_BAD_ACCESS, first.name(), EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES}})).get(),
              KERN_FAILURE);

    // The first entry has the wrong mask, the second matches through one of its two bits, and the
    // third would match too but must stay unused.
    auto answered = forward(portSet({{EXC_MASK_ARITHMETIC, second.name(), EXCEPTION_DEFAULT},
                                     {EXC_MASK_BAD_ACCESS | EXC_MASK_SOFTWARE, first.name(), EXCEPTION_DEFAULT},
                                     {EXC_MASK_BAD_ACCESS, second.name(), EXCEPTION_DEFAULT}}));
    const std::vector<std::uint8_t> request = receiveMessage(first.name(), ArrivalWait);
    ASSERT_FALSE(request.empty());
    replyToRequest(request, KERN_SUCCESS);
    EXPECT_EQ(answered.get(), KERN_SUCCESS);
    // exception_raise: 32-bit codes after the type and count, each truncated.
    EXPECT_EQ(valueAt<mach_msg_header_t>(request, 0).msgh_id, 2401);
    // 24 bytes of header, 4 of descriptor count and two 12-byte port descriptors make 52; NDR adds
    // 8, type and count 4 each, and two 32-bit codes 8, which gives 76. The offsets below follow
    // from the same sum.
    EXPECT_EQ(valueAt<mach_msg_header_t>(request, 0).msgh_size, 76U);
    EXPECT_EQ(valueAt<mach_port_t>(request, 28), thread);
    EXPECT_EQ(valueAt<mach_port_t>(request, 40), mach_task_self());
    EXPECT_EQ(valueAt<std::int32_t>(request, 60), EXC_BAD_ACCESS);
    EXPECT_EQ(valueAt<std::uint32_t>(request, 64), 2U);
    EXPECT_EQ(valueAt<std::int32_t>(request, 68), KERN_INVALID_ADDRESS);
    // 0x123456789abc keeps only its low 32 bits.
    EXPECT_EQ(valueAt<std::int32_t>(request, 72), static_cast<std::int32_t>(0x56789abc));
    // The forward has already returned, so a message to the second port would be queued by now and
    // a short wait is enough.
    EXPECT_TRUE(receiveMessage(second.name(), 20).empty());

    // A state handler needs the thread's registers, which only a faulting thread has.
    EXPECT_EQ(forward(portSet({{EXC_MASK_BAD_ACCESS, first.name(), EXCEPTION_STATE_IDENTITY}})).get(), KERN_FAILURE);
    mach_port_deallocate(mach_task_self(), thread);
}

// Context of the callback on the server thread. The previous set is filled in after registration
// and has to be complete before the fault.
struct CrashChild {
    int descriptor;
    rdcrash_mach_exception_port_set previous;
};

// Forwards to the earlier registration and reports both answers, then leaves the exception to the kernel.
kern_return_t reportAndForward(task_t task, thread_t thread, exception_type_t type, mach_exception_data_type_t* codes,
                               mach_msg_type_number_t codeCount, void* context) {
    auto* child = static_cast<CrashChild*>(context);
    // This waits for the earlier handler, which writes its part before it replies. That fixes the
    // order of the report: "earlier" first, then "server".
    const kern_return_t forwarded = RDCrashMachExceptionForward(task, thread, type, codes, codeCount, &child->previous);
    char line[96];
    const int length = std::snprintf(line, sizeof line, "server %d %lld forwarded %d;", type,
                                     static_cast<long long>(codes[0]), forwarded);
    ssize_t ignored = write(child->descriptor, line, static_cast<std::size_t>(length));
    (void)ignored;
    return KERN_FAILURE;
}

__attribute__((no_sanitize("undefined"))) void readNull() {
    // Both volatiles matter: the pointer must be loaded at run time, so the compiler cannot assume
    // null, and the read through it must really happen.
    volatile int* volatile pointer = nullptr;
    const int value = *pointer;
    (void)value;
}

__attribute__((no_sanitize("undefined"))) void divideByZero() {
    // Volatile operands keep the division from being folded, so the processor executes it and
    // traps.
    volatile int dividend = 7;
    volatile int zero = 0;
    volatile int result = dividend / zero;
    (void)result;
}

// In the expected text, "earlier 1 1" is EXC_BAD_ACCESS with KERN_INVALID_ADDRESS, 3 is
// EXC_ARITHMETIC, and "forwarded 5" is the KERN_FAILURE the earlier handler replied with. As both
// handlers decline, the kernel falls back to the signal.
TEST(MachExceptionServerCrash, AFaultReachesTheServerWhichForwardsToTheEarlierHandlerAndTheChildEndsByItsSignal) {
    const struct {
        void (*fault)();
        int signal;
        const char* expected;
    } cases[] = {
        {readNull, SIGSEGV, "earlier 1 1;server 1 1 forwarded 5;"},
        {divideByZero, SIGFPE, "earlier 3 1;server 3 1 forwarded 5;"},
    };
    for (const auto& fault : cases) {
        SCOPED_TRACE(fault.expected);
        const ForkedChildResult result = runInForkedChild([&](int descriptor) {
            TestReceivePort earlier;
            task_set_exception_ports(mach_task_self(), EXC_MASK_ALL, earlier.name(), EXCEPTION_DEFAULT, 0);
            // The faulting thread stays suspended until the exception is answered, so the earlier
            // handler needs a thread of its own.
            std::thread earlierHandler([&] {
                const std::vector<std::uint8_t> request = receiveMessage(earlier.name(), ArrivalWait);
                if (request.empty()) {
                    return;
                }
                char line[64];
                const int length = std::snprintf(line, sizeof line, "earlier %d %d;", valueAt<std::int32_t>(request, 60),
                                                 valueAt<std::int32_t>(request, 68));
                ssize_t ignored = write(descriptor, line, static_cast<std::size_t>(length));
                (void)ignored;
                replyToRequest(request, KERN_FAILURE);
            });
            CrashChild child{descriptor, {}};
            std::optional<RDCrashError> error;
            auto server = RDCrashMachExceptionServer::initWithCallBack(reportAndForward, &child, &error);
            auto port = server->exceptionPortWithMask(EXC_MASK_BAD_ACCESS | EXC_MASK_ARITHMETIC, &error);
            std::shared_ptr<RDCrashMachExceptionPortSet> previous;
            port->registerForTask(mach_task_self(), &previous, &error);
            // Must come between registering and faulting: the swap supplies these ports, and with
            // a set that is still empty the callback would have nobody to forward to.
            child.previous = previous->asyncSafeRepresentation();
            // With the signal's default action the child ends here, so the join below is reached
            // only if the fault fails to kill it.
            fault.fault();
            earlierHandler.join();
        });
        ASSERT_TRUE(WIFSIGNALED(result.status)) << result.report;
        EXPECT_EQ(WTERMSIG(result.status), fault.signal);
        EXPECT_EQ(result.report, fault.expected);
    }
}

} // namespace
