/*
 * Keeps a set of exception registrations in two matching forms: shared port objects, which own the
 * references, and flat arrays with the same entries in the same order. Each constructor starts
 * from one form and derives the other. The names in the arrays stay usable only while the port
 * objects live, so the set must outlive any use of a copy.
 */
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionPortSet.h"

#include "RDCrashReporter/Source/Foundation/RDCrashAssertion.h"
#include "RDCrashReporter/Source/Foundation/RDCrashLog.h"

RDCrashMachExceptionPortSet::RDCrashMachExceptionPortSet(Ports set)
    : m_stateSet(std::move(set)), m_asyncSafeRepresentation{} {
    // Checked before the loop, which fills one array slot per port.
    if (m_stateSet.size() > EXC_TYPES_COUNT) {
        rdcrash_assertion_failure("Set size of %lu exceeds EXC_TYPES_COUNT (%lu)",
                                  static_cast<unsigned long>(m_stateSet.size()),
                                  static_cast<unsigned long>(EXC_TYPES_COUNT));
    }
    for (const std::shared_ptr<RDCrashMachExceptionPort>& port : m_stateSet) {
        const std::uint32_t index = m_asyncSafeRepresentation.count++;
        m_asyncSafeRepresentation.masks[index] = port->mask();
        m_asyncSafeRepresentation.ports[index] = port->server_port();
        m_asyncSafeRepresentation.behaviors[index] = port->behavior();
        m_asyncSafeRepresentation.flavors[index] = port->flavor();
    }
}

RDCrashMachExceptionPortSet::RDCrashMachExceptionPortSet(const rdcrash_mach_exception_port_set& representation)
    : m_asyncSafeRepresentation(representation) {
    if (representation.count > EXC_TYPES_COUNT) {
        rdcrash_assertion_failure("Count of %lu exceeds EXC_TYPES_COUNT (%lu)",
                                  static_cast<unsigned long>(representation.count),
                                  static_cast<unsigned long>(EXC_TYPES_COUNT));
    }
    for (std::uint32_t index = 0; index < representation.count; index++) {
        const mach_port_t port = representation.ports[index];
        m_stateSet.push_back(std::make_shared<RDCrashMachExceptionPort>(
            port, representation.masks[index], representation.behaviors[index], representation.flavors[index]));
        // Dropped only after the port object has taken its own reference: a count of 1 goes to 2
        // and back to 1. The other order could reach 0 and lose the right.
        if (MACH_PORT_VALID(port)) {
            const kern_return_t result = mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_SEND, -1);
            if (result != KERN_SUCCESS) {
                rdcrash_log("Unexpected error decrementing mach port reference: %d", result);
            }
        }
    }
}
