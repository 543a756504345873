#pragma once

#include "RDCrashReporter/Source/Foundation/RDCrashError.h"

#include "Platform/Mach/Mach.h"

#include <memory>
#include <optional>

class RDCrashMachExceptionPortSet;

// One exception-port registration (port, mask, behaviour, thread-state flavour) that can be installed on the task
// or a thread. Holds one send-right reference to its port while it lives. Never used while crashing.
class RDCrashMachExceptionPort {
public:
    // Takes a send-right reference for a valid port; a failure there is only logged.
    RDCrashMachExceptionPort(mach_port_t serverPort, exception_mask_t mask, exception_behavior_t behavior,
                             thread_state_flavor_t flavor);
    ~RDCrashMachExceptionPort();
    RDCrashMachExceptionPort(const RDCrashMachExceptionPort&) = delete;
    RDCrashMachExceptionPort& operator=(const RDCrashMachExceptionPort&) = delete;

    // The current registrations of a task or thread for the mask; nothing with an error on failure.
    static std::shared_ptr<RDCrashMachExceptionPortSet>
    exceptionPortsForTask(task_t task, exception_mask_t mask, std::optional<RDCrashError>* error);
    static std::shared_ptr<RDCrashMachExceptionPortSet>
    exceptionPortsForThread(thread_t thread, exception_mask_t mask, std::optional<RDCrashError>* error);

    // Swaps this registration in for its mask in one call; the replaced registrations go to previousPortSet when
    // it is given.
    bool registerForTask(task_t task, std::shared_ptr<RDCrashMachExceptionPortSet>* previousPortSet,
                         std::optional<RDCrashError>* error) const;
    bool registerForThread(thread_t thread, std::shared_ptr<RDCrashMachExceptionPortSet>* previousPortSet,
                           std::optional<RDCrashError>* error) const;

    mach_port_t server_port() const { return m_port; }
    exception_mask_t mask() const { return m_mask; }
    exception_behavior_t behavior() const { return m_behavior; }
    thread_state_flavor_t flavor() const { return m_flavor; }

private:
    exception_mask_t m_mask;
    mach_port_t m_port;
    exception_behavior_t m_behavior;
    thread_state_flavor_t m_flavor;
};
