// Between a fault and its reply nothing may allocate: not the faulting thread in the fault bridge, not the server
// thread receiving, handling, forwarding and replying. This program replaces the C allocator
// (Support/AllocationCounter) and counts every call in a child that really faults.

#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionForward.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionPortSet.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionServer.h"

#include "Support/AllocationCounter.h"
#include "Support/ForkedChild.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

AllocationCounter* s_counter = nullptr;
int s_descriptor = -1;
rdcrash_mach_exception_port_set s_previous{};

// Reached through the bridge once every Mach handler has failed: the end of the exception's road.
void countAtTheEnd(int) {
    char line[32];
    const int length = std::snprintf(line, sizeof line, "allocations %d", s_counter->stop());
    ssize_t ignored = write(s_descriptor, line, static_cast<std::size_t>(length));
    (void)ignored;
    _exit(0);
}

kern_return_t forwardOnly(task_t task, thread_t thread, exception_type_t type, mach_exception_data_type_t* codes,
                          mach_msg_type_number_t codeCount, void*) {
    RDCrashMachExceptionForward(task, thread, type, codes, codeCount, &s_previous);
    return KERN_FAILURE;
}

// An earlier handler that answers with stack buffers only, and then stays (a thread's exit frees its resources).
void* answerOnce(void* argument) {
    const mach_port_t port = static_cast<mach_port_t>(reinterpret_cast<std::uintptr_t>(argument));
    alignas(8) unsigned char buffer[512];
    auto* request = reinterpret_cast<mach_msg_header_t*>(buffer);
    if (mach_msg(request, MACH_RCV_MSG, 0, sizeof buffer, port, 0, MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
        return nullptr;
    }
    mach_exception_reply(request, KERN_FAILURE);
    for (;;) {
        pause();
    }
}

TEST(MachAllocation, NothingIsAllocatedBetweenAFaultAndItsReply) {
    const ForkedChildResult result = runInForkedChild([](int descriptor) {
        s_descriptor = descriptor;
        signal(SIGSEGV, countAtTheEnd);
        mach_port_t earlier = MACH_PORT_NULL;
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &earlier);
        mach_port_insert_right(mach_task_self(), earlier, earlier, MACH_MSG_TYPE_MAKE_SEND);
        task_set_exception_ports(mach_task_self(), EXC_MASK_BAD_ACCESS, earlier, EXCEPTION_DEFAULT, 0);
        pthread_t answerer;
        pthread_create(&answerer, nullptr, answerOnce, reinterpret_cast<void*>(std::uintptr_t{earlier}));

        std::optional<RDCrashError> error;
        auto server = RDCrashMachExceptionServer::initWithCallBack(forwardOnly, nullptr, &error);
        auto port = server->exceptionPortWithMask(EXC_MASK_BAD_ACCESS, &error);
        std::shared_ptr<RDCrashMachExceptionPortSet> previous;
        port->registerForTask(mach_task_self(), &previous, &error);
        s_previous = previous->asyncSafeRepresentation();

        AllocationCounter counter;
        s_counter = &counter;
        volatile int* volatile pointer = nullptr;
        const int value = *pointer;
        (void)value;
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << result.report;
    EXPECT_EQ(result.report, "allocations 0");
}

} // namespace
