#pragma once

#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionServer.h"

#include <atomic>

#include <pthread.h>

// The state shared by a server object and its thread.
struct rdcrash_exception_server_context {
    thread_t server_thread;
    mach_port_t server_port;
    mach_port_t notify_port;
    mach_port_t port_set;
    RDCrashMachExceptionHandler callback;
    void* callback_context;
    pthread_mutex_t lock;
    pthread_cond_t server_cond;
    std::atomic<bool> server_should_stop;
    bool server_stopped;
};

// The id of the message that asks the server thread to end.
inline constexpr mach_msg_id_t RDCrashMachServerStopId = static_cast<mach_msg_id_t>(0xdeadbeef);

// The thread's routine: receives on the port set until a requested stop arrives. RUNS-DURING-CRASH.
void* exception_server_thread(void* context);
