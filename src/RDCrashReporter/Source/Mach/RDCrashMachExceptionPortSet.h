#pragma once

#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionForward.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionPort.h"

#include <memory>
#include <vector>

// Registrations installed before ours, with a fixed-size copy that crash-time code reads without allocating. The
// port objects hold the references; the copy holds none. Never used while crashing (only the copy is).
class RDCrashMachExceptionPortSet {
public:
    using Ports = std::vector<std::shared_ptr<RDCrashMachExceptionPort>>;

    // Keeps the ports and describes them in order; more than EXC_TYPES_COUNT is a programming error.
    explicit RDCrashMachExceptionPortSet(Ports set);
    // One port object per entry (each takes a reference), then drops the reference the representation carried, as
    // it comes from the kernel's fetch or swap.
    explicit RDCrashMachExceptionPortSet(const rdcrash_mach_exception_port_set& representation);

    const Ports& set() const { return m_stateSet; }
    Ports::const_iterator begin() const { return m_stateSet.begin(); }
    Ports::const_iterator end() const { return m_stateSet.end(); }
    rdcrash_mach_exception_port_set asyncSafeRepresentation() const { return m_asyncSafeRepresentation; }

private:
    Ports m_stateSet;
    rdcrash_mach_exception_port_set m_asyncSafeRepresentation;
};
