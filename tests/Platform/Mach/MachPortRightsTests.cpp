/*
 * Checks the bookkeeping of port rights and of exception port registrations. The rights tests run
 * operations on a name and then compare its type bits and reference counts, down to the point
 * where the name itself is invalid. The exception tests register ports for a thread, read or swap
 * the registrations, and use send reference counts to see who ended up holding a right. Ports here
 * are plain names without an owning object, so each test must drop the receive right and then the
 * exact number of dead-name references left behind.
 */
#include "Platform/Mach/Mach.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The caller owns the receive right and must drop it. A failed allocation is recorded but doesn't
// stop the test, which then goes on with MACH_PORT_NULL.
mach_port_t newReceivePort() {
    mach_port_t port = MACH_PORT_NULL;
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port), KERN_SUCCESS);
    return port;
}

// A right that the name doesn't hold counts as 0 and still succeeds, as for send references on a
// dead name. A name that no longer exists is recorded as a failure.
mach_port_urefs_t refs(mach_port_t name, mach_port_right_t right) {
    mach_port_urefs_t count = 0;
    EXPECT_EQ(mach_port_get_refs(mach_task_self(), name, right, &count), KERN_SUCCESS);
    return count;
}

// One operation on the shared port and the state expected right after it. Steps run in order on
// the same port, so each one starts from what the previous one left; a step that must fail repeats
// the earlier state to show that nothing changed.
struct RightStep {
    std::string what;
    std::function<kern_return_t(mach_port_t)> operation;
    kern_return_t expected;
    mach_port_type_t typeAfter;
    mach_port_urefs_t sendRefsAfter;
};

TEST(MachPortRights, ReferenceCountsFollowInsertAddAndDropUntilTheNameIsGone) {
    const task_t task = mach_task_self();
    // The send count runs 0, 1, 2, 4, 4, 3, 3, 0, 0. Dropping 5 of 4 is refused as a whole, not
    // cut down to 4. The deallocate takes a send reference and leaves the receive right alone, and
    // the send-once right adds a type bit without touching the send count. Inserting or reordering
    // a step changes the values expected of the steps after it.
    const std::vector<RightStep> steps = {
        {"copy-send without a send right", [&](mach_port_t p) { return mach_port_insert_right(task, p, p, MACH_MSG_TYPE_COPY_SEND); },
         KERN_INVALID_CAPABILITY, MACH_PORT_TYPE_RECEIVE, 0},
        {"make-send", [&](mach_port_t p) { return mach_port_insert_right(task, p, p, MACH_MSG_TYPE_MAKE_SEND); },
         KERN_SUCCESS, MACH_PORT_TYPE_RECEIVE | MACH_PORT_TYPE_SEND, 1},
        {"copy-send", [&](mach_port_t p) { return mach_port_insert_right(task, p, p, MACH_MSG_TYPE_COPY_SEND); },
         KERN_SUCCESS, MACH_PORT_TYPE_RECEIVE | MACH_PORT_TYPE_SEND, 2},
        {"add two", [&](mach_port_t p) { return mach_port_mod_refs(task, p, MACH_PORT_RIGHT_SEND, 2); },
         KERN_SUCCESS, MACH_PORT_TYPE_RECEIVE | MACH_PORT_TYPE_SEND, 4},
        {"drop more than held", [&](mach_port_t p) { return mach_port_mod_refs(task, p, MACH_PORT_RIGHT_SEND, -5); },
         KERN_INVALID_VALUE, MACH_PORT_TYPE_RECEIVE | MACH_PORT_TYPE_SEND, 4},
        {"deallocate", [&](mach_port_t p) { return mach_port_deallocate(task, p); },
         KERN_SUCCESS, MACH_PORT_TYPE_RECEIVE | MACH_PORT_TYPE_SEND, 3},
        {"make-send-once", [&](mach_port_t p) { return mach_port_insert_right(task, p, p, MACH_MSG_TYPE_MAKE_SEND_ONCE); },
         KERN_SUCCESS, MACH_PORT_TYPE_RECEIVE | MACH_PORT_TYPE_SEND | MACH_PORT_TYPE_SEND_ONCE, 3},
        {"destroy the receive right", [&](mach_port_t p) { return mach_port_mod_refs(task, p, MACH_PORT_RIGHT_RECEIVE, -1); },
         KERN_SUCCESS, MACH_PORT_TYPE_DEAD_NAME, 0},
        {"no send right on a dead name", [&](mach_port_t p) { return mach_port_mod_refs(task, p, MACH_PORT_RIGHT_SEND, 1); },
         KERN_INVALID_RIGHT, MACH_PORT_TYPE_DEAD_NAME, 0},
    };
    const mach_port_t port = newReceivePort();
    for (const RightStep& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.operation(port), step.expected);
        mach_port_type_t type = 0;
        // This must succeed before the type is compared. It also shows that the name outlives the
        // destroyed receive right, as a dead name.
        ASSERT_EQ(mach_port_type(task, port, &type), KERN_SUCCESS);
        EXPECT_EQ(type, step.typeAfter);
        EXPECT_EQ(refs(port, MACH_PORT_RIGHT_SEND), step.sendRefsAfter);
    }
    // Three send references and the send-once right became four dead-name references.
    EXPECT_EQ(refs(port, MACH_PORT_RIGHT_DEAD_NAME), 4U);
    // Dropping exactly the four that are left frees the name, so the two calls below find nothing
    // under it.
    EXPECT_EQ(mach_port_mod_refs(task, port, MACH_PORT_RIGHT_DEAD_NAME, -4), KERN_SUCCESS);
    mach_port_type_t type = 0;
    EXPECT_EQ(mach_port_type(task, port, &type), KERN_INVALID_NAME);
    EXPECT_EQ(mach_port_deallocate(task, port), KERN_INVALID_NAME);
}

// Covers the two reserved values, a name whose port has been destroyed, and a null task.
TEST(MachPortRights, ReservedAndStaleNamesAreInvalid) {
    const task_t task = mach_task_self();
    mach_port_type_t type = 0;
    EXPECT_EQ(mach_port_type(task, MACH_PORT_NULL, &type), KERN_INVALID_NAME);
    EXPECT_EQ(mach_port_type(task, MACH_PORT_DEAD, &type), KERN_INVALID_NAME);
    const mach_port_t port = newReceivePort();
    // No send right was inserted, so this leaves no dead name and frees the entry at once.
    ASSERT_EQ(mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
    // The entry is reused by the next port, under a new name.
    const mach_port_t next = newReceivePort();
    EXPECT_NE(next, port);
    EXPECT_EQ(mach_port_type(task, port, &type), KERN_INVALID_NAME);
    EXPECT_EQ(mach_port_mod_refs(task, next, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
    mach_port_t ignored;
    EXPECT_EQ(mach_port_allocate(MACH_PORT_NULL, MACH_PORT_RIGHT_RECEIVE, &ignored), KERN_INVALID_TASK);
}

TEST(MachPortRights, PortSetMembershipMovesAndEnds) {
    const task_t task = mach_task_self();
    mach_port_t set = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_allocate(task, MACH_PORT_RIGHT_PORT_SET, &set), KERN_SUCCESS);
    const mach_port_t port = newReceivePort();
    EXPECT_EQ(mach_port_move_member(task, port, set), KERN_SUCCESS);
    // The arguments are swapped on purpose: a set has no receive right and so can't become a
    // member.
    EXPECT_EQ(mach_port_move_member(task, set, port), KERN_INVALID_RIGHT);
    EXPECT_EQ(mach_port_move_member(task, port, MACH_PORT_NULL), KERN_SUCCESS);
    // The port has already left, so a second removal is an error and not a quiet success.
    EXPECT_EQ(mach_port_move_member(task, port, MACH_PORT_NULL), KERN_NOT_IN_SET);
    mach_port_type_t type = 0;
    ASSERT_EQ(mach_port_type(task, set, &type), KERN_SUCCESS);
    EXPECT_EQ(type, MACH_PORT_TYPE_PORT_SET);
    EXPECT_EQ(mach_port_mod_refs(task, set, MACH_PORT_RIGHT_PORT_SET, -1), KERN_SUCCESS);
    EXPECT_EQ(mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
}

// Parallel arrays: index i in each of them describes one registration. The count is passed in as
// the room available and comes back as the number of entries filled, so it has to be reset before
// an object is used again.
struct Registrations {
    exception_mask_t masks[EXC_TYPES_COUNT] = {};
    mach_port_t ports[EXC_TYPES_COUNT] = {};
    exception_behavior_t behaviors[EXC_TYPES_COUNT] = {};
    thread_state_flavor_t flavors[EXC_TYPES_COUNT] = {};
    mach_msg_type_number_t count = EXC_TYPES_COUNT;
};

TEST(MachExceptionPorts, SwapReturnsTheReplacedRegistrationsWithTheirMasksCombined) {
    const task_t task = mach_task_self();
    const mach_port_t first = newReceivePort();
    const mach_port_t second = newReceivePort();
    ASSERT_EQ(mach_port_insert_right(task, first, first, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    ASSERT_EQ(mach_port_insert_right(task, second, second, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    const thread_t thread = mach_thread_self();

    // Two exception types are registered with the same port, behavior and flavor, so the swap
    // below can return them as one entry.
    ASSERT_EQ(thread_set_exception_ports(thread, EXC_MASK_BAD_ACCESS | EXC_MASK_ARITHMETIC, first, EXCEPTION_DEFAULT,
                                         x86_THREAD_STATE64),
              KERN_SUCCESS);
    // The swap covers one type more than was registered. BAD_ACCESS and ARITHMETIC come back
    // together with the first port, and BREAKPOINT, which had none, comes back as a second entry
    // with a null port.
    Registrations previous;
    ASSERT_EQ(thread_swap_exception_ports(thread, EXC_MASK_BAD_ACCESS | EXC_MASK_ARITHMETIC | EXC_MASK_BREAKPOINT,
                                          second, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES, x86_THREAD_STATE64,
                                          previous.masks, &previous.count, previous.ports, previous.behaviors,
                                          previous.flavors),
              KERN_SUCCESS);
    ASSERT_EQ(previous.count, 2U);
    EXPECT_EQ(previous.masks[0], EXC_MASK_BAD_ACCESS | EXC_MASK_ARITHMETIC);
    EXPECT_EQ(previous.ports[0], first);
    EXPECT_EQ(previous.behaviors[0], EXCEPTION_DEFAULT);
    EXPECT_EQ(previous.masks[1], EXC_MASK_BREAKPOINT);
    EXPECT_EQ(previous.ports[1], MACH_PORT_NULL);
    // The replaced registration's right went to the caller.
    EXPECT_EQ(refs(first, MACH_PORT_RIGHT_SEND), 2U);

    // The three swapped types now share one entry, and the remaining types fall into a second one
    // with a null port.
    Registrations current;
    ASSERT_EQ(thread_get_exception_ports(thread, EXC_MASK_ALL, current.masks, &current.count, current.ports,
                                         current.behaviors, current.flavors),
              KERN_SUCCESS);
    ASSERT_EQ(current.count, 2U);
    EXPECT_EQ(current.masks[0], EXC_MASK_BAD_ACCESS | EXC_MASK_ARITHMETIC | EXC_MASK_BREAKPOINT);
    EXPECT_EQ(current.ports[0], second);
    EXPECT_EQ(current.behaviors[0], static_cast<exception_behavior_t>(EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES));
    EXPECT_EQ(current.ports[1], MACH_PORT_NULL);
    // One reference was inserted above, and reading the registration handed the caller another.
    EXPECT_EQ(refs(second, MACH_PORT_RIGHT_SEND), 2U);

    Registrations tooMany;
    EXPECT_EQ(task_set_exception_ports(task, 1u << 20, second, EXCEPTION_DEFAULT, 0), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(task_get_exception_ports(MACH_PORT_NULL, EXC_MASK_ALL, tooMany.masks, &tooMany.count, tooMany.ports,
                                       tooMany.behaviors, tooMany.flavors),
              KERN_INVALID_TASK);

    // This is the test's own thread, which lives on after the test, so its registrations are
    // cleared before the ports they name are destroyed.
    ASSERT_EQ(thread_set_exception_ports(thread, EXC_MASK_ALL, MACH_PORT_NULL, EXCEPTION_DEFAULT, 0), KERN_SUCCESS);
    for (const mach_port_t port : {first, second}) {
        EXPECT_EQ(mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
        // Each port had two send references by now, one inserted and one returned by the swap or
        // the get. They became two dead-name references, and dropping both frees the name.
        EXPECT_EQ(mach_port_mod_refs(task, port, MACH_PORT_RIGHT_DEAD_NAME, -2), KERN_SUCCESS);
    }
    mach_port_deallocate(task, thread);
}

TEST(MachExceptionPorts, AThreadReusingAnEndedThreadsHandleStartsWithoutItsRegistrations) {
    mach_port_t port = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port), KERN_SUCCESS);
    ASSERT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    pthread_t first;
    // The thread ends without clearing its registration, which is the state that a reused handle
    // could inherit.
    ASSERT_EQ(pthread_create(&first, nullptr, [](void* name) -> void* {
        const thread_t self = mach_thread_self();
        thread_set_exception_ports(self, EXC_MASK_BAD_ACCESS, *static_cast<mach_port_t*>(name), EXCEPTION_DEFAULT, 0);
        return nullptr;
    }, &port), 0);
    pthread_join(first, nullptr);
    // glibc hands the ended thread's handle (its stack) to the next thread.
    pthread_t second;
    Registrations seen;
    // The thread function must convert to a plain function pointer, so it can't capture and
    // reaches the results through its argument. Both objects stay alive because the thread is
    // joined in this scope.
    struct Probe {
        Registrations* seen;
    } probe{&seen};
    ASSERT_EQ(pthread_create(&second, nullptr, [](void* raw) -> void* {
        Registrations* out = static_cast<Probe*>(raw)->seen;
        thread_get_exception_ports(mach_thread_self(), EXC_MASK_ALL, out->masks, &out->count, out->ports,
                                   out->behaviors, out->flavors);
        return nullptr;
    }, &probe), 0);
    pthread_join(second, nullptr);
    // Reuse of the handle isn't certain, so the check applies only when it happened. A clean start
    // shows as one entry: all types grouped under the null port.
    if (pthread_equal(first, second)) {
        ASSERT_EQ(seen.count, 1U);
        EXPECT_EQ(seen.ports[0], MACH_PORT_NULL);
    }
    // A registration seen by the second thread would have come with a send reference of its own,
    // making this 2.
    EXPECT_EQ(refs(port, MACH_PORT_RIGHT_SEND), 1U);
    EXPECT_EQ(mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
    // The one inserted send reference is now a dead name and is dropped last.
    EXPECT_EQ(mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_DEAD_NAME, -1), KERN_SUCCESS);
}

} // namespace
