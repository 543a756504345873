#pragma once

#include "RDCrashReporter/Source/Foundation/RDCrashError.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionPort.h"

#include "Platform/Mach/Mach.h"

#include <memory>
#include <optional>

// Called on the server thread for each exception request; its result is the reply's return code.
// RUNS-DURING-CRASH: it runs while the faulting thread waits for the reply.
typedef kern_return_t (*RDCrashMachExceptionHandler)(task_t task, thread_t thread, exception_type_t exceptionType,
                                                     mach_exception_data_type_t* codes,
                                                     mach_msg_type_number_t codeCount, void* context);

struct rdcrash_exception_server_context;

// A receive port and a detached thread that waits for exception requests, calls one handler and sends the reply.
// Set-up and the stop on destruction allocate; the server thread's loop does not (its buffer is mapped once and
// grown only for an oversized message), so the handler runs healthy on its own stack while a thread faults. A child
// forked without exec gets a thread of its own for each server (at most 8 servers), started by a fork handler.
class RDCrashMachExceptionServer {
public:
    // Nothing, with an error, when any step of the set-up fails; nothing is left behind then.
    static std::unique_ptr<RDCrashMachExceptionServer> initWithCallBack(RDCrashMachExceptionHandler callback,
                                                                        void* context,
                                                                        std::optional<RDCrashError>* error);
    // Stops the thread and releases the ports; when the stop message cannot be sent, the context stays in place.
    ~RDCrashMachExceptionServer();
    RDCrashMachExceptionServer(const RDCrashMachExceptionServer&) = delete;
    RDCrashMachExceptionServer& operator=(const RDCrashMachExceptionServer&) = delete;

    thread_t serverThread() const;
    // The server port with one more send right made on it; MACH_PORT_NULL with an error on failure.
    mach_port_t copySendRightForServerAndReturningError(std::optional<RDCrashError>* error) const;
    // A registration of the server port for the mask, with 64-bit codes; nothing when no send right can be made.
    std::shared_ptr<RDCrashMachExceptionPort> exceptionPortWithMask(exception_mask_t mask,
                                                                    std::optional<RDCrashError>* error) const;

private:
    explicit RDCrashMachExceptionServer(rdcrash_exception_server_context* serverContext);

    rdcrash_exception_server_context* m_serverContext;
};
