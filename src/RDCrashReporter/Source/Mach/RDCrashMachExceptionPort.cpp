/*
 * Installs and queries Mach exception ports, for tasks and threads alike. The public methods
 * differ only in the kernel call they hand to fetchPorts or swapPorts, which do the work on fixed
 * arrays and wrap the outcome in a port set. Ownership of send rights is the thread running
 * through it: a registration object adds one reference to its port and gives it back when
 * destroyed, while the references returned by the kernel pass to the port set.
 */
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionPort.h"

#include "RDCrashReporter/Source/Foundation/RDCrashLog.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionPortSet.h"
#include "RDCrashReporter/Source/RDCrashReporterErrors.h"

namespace {

using GetPorts = kern_return_t (*)(mach_port_t, exception_mask_t, exception_mask_t*, mach_msg_type_number_t*,
                                   mach_port_t*, exception_behavior_t*, thread_state_flavor_t*);
using SwapPorts = kern_return_t (*)(mach_port_t, exception_mask_t, mach_port_t, exception_behavior_t,
                                    thread_state_flavor_t, exception_mask_t*, mach_msg_type_number_t*, mach_port_t*,
                                    exception_behavior_t*, thread_state_flavor_t*);

// The count is read and written by the call: it goes in as the capacity of the arrays and comes
// back as the number of entries filled. Each valid port returned carries a send right, which the
// new set takes over, so the arrays must not be released here as well.
std::shared_ptr<RDCrashMachExceptionPortSet> fetchPorts(GetPorts get, mach_port_t target, exception_mask_t mask,
                                                        std::optional<RDCrashError>* error) {
    rdcrash_mach_exception_port_set representation{};
    representation.count = EXC_TYPES_COUNT;
    const kern_return_t result = get(target, mask, representation.masks, &representation.count,
                                     representation.ports, representation.behaviors, representation.flavors);
    if (result != KERN_SUCCESS) {
        rdcrash_populate_mach_error(error, result, "Failed to fetch mach exception ports");
        return nullptr;
    }
    return std::make_shared<RDCrashMachExceptionPortSet>(representation);
}

// Fetching and replacing in one kernel call leaves no gap in which another registration could slip
// in between and be lost. On failure previousPortSet is left untouched.
bool swapPorts(SwapPorts swap, mach_port_t target, const RDCrashMachExceptionPort& port,
               std::shared_ptr<RDCrashMachExceptionPortSet>* previousPortSet, std::optional<RDCrashError>* error) {
    rdcrash_mach_exception_port_set previous{};
    previous.count = EXC_TYPES_COUNT;
    const kern_return_t result =
        swap(target, port.mask(), port.server_port(), port.behavior(), port.flavor(), previous.masks,
             &previous.count, previous.ports, previous.behaviors, previous.flavors);
    if (result != KERN_SUCCESS) {
        rdcrash_populate_mach_error(error, result, "Failed to swap mach exception ports");
        return false;
    }
    // The set takes over the references the swap handed back; without a taker they are dropped with it.
    auto replaced = std::make_shared<RDCrashMachExceptionPortSet>(previous);
    // The set is built even when nobody wants it, because building and destroying it is what
    // releases the returned rights.
    if (previousPortSet != nullptr) {
        *previousPortSet = std::move(replaced);
    }
    return true;
}

} // namespace

RDCrashMachExceptionPort::RDCrashMachExceptionPort(mach_port_t serverPort, exception_mask_t mask,
                                                   exception_behavior_t behavior, thread_state_flavor_t flavor)
    : m_mask(mask), m_port(serverPort), m_behavior(behavior), m_flavor(flavor) {
    // Null and dead names hold no right to count. Such a port is still a legal registration, as
    // saved entries may have no handler.
    if (MACH_PORT_VALID(m_port)) {
        const kern_return_t result = mach_port_mod_refs(mach_task_self(), m_port, MACH_PORT_RIGHT_SEND, 1);
        if (result != KERN_SUCCESS) {
            rdcrash_log("Unexpected error incrementing mach port reference: %d", result);
        }
    }
}

// Gives back the reference taken by the constructor. This does not unregister anything: a task or
// thread on which the port was installed keeps its registration.
RDCrashMachExceptionPort::~RDCrashMachExceptionPort() {
    if (MACH_PORT_VALID(m_port)) {
        const kern_return_t result = mach_port_mod_refs(mach_task_self(), m_port, MACH_PORT_RIGHT_SEND, -1);
        if (result != KERN_SUCCESS) {
            rdcrash_log("Unexpected error decrementing mach port reference: %d", result);
        }
    }
}

std::shared_ptr<RDCrashMachExceptionPortSet>
RDCrashMachExceptionPort::exceptionPortsForTask(task_t task, exception_mask_t mask,
                                                std::optional<RDCrashError>* error) {
    return fetchPorts(task_get_exception_ports, task, mask, error);
}

std::shared_ptr<RDCrashMachExceptionPortSet>
RDCrashMachExceptionPort::exceptionPortsForThread(thread_t thread, exception_mask_t mask,
                                                  std::optional<RDCrashError>* error) {
    return fetchPorts(thread_get_exception_ports, thread, mask, error);
}

// The object can be destroyed after registering, since the kernel holds its own right to the
// installed port.
bool RDCrashMachExceptionPort::registerForTask(task_t task,
                                               std::shared_ptr<RDCrashMachExceptionPortSet>* previousPortSet,
                                               std::optional<RDCrashError>* error) const {
    return swapPorts(task_swap_exception_ports, task, *this, previousPortSet, error);
}

bool RDCrashMachExceptionPort::registerForThread(thread_t thread,
                                                 std::shared_ptr<RDCrashMachExceptionPortSet>* previousPortSet,
                                                 std::optional<RDCrashError>* error) const {
    return swapPorts(thread_swap_exception_ports, thread, *this, previousPortSet, error);
}
