#pragma once

// The one exchange behind every exception RPC. RUNS-DURING-CRASH: stack buffers and the port table only.

#include "Platform/Mach/Mach.h"

#define MIG_REPLY_MISMATCH (-301)
#define MIG_SERVER_DIED (-308)

namespace machlayer {

// Far above what any handler of ours needs to answer (a crash report is written in milliseconds).
inline constexpr mach_msg_timeout_t ExceptionReplyTimeLimit = 10000;

// Sends the request of `behavior` (EXCEPTION_DEFAULT, EXCEPTION_STATE or EXCEPTION_STATE_IDENTITY, with or
// without MACH_EXCEPTION_CODES) to `port` and waits for its reply, at most ExceptionReplyTimeLimit milliseconds
// (then MACH_RCV_TIMED_OUT): a handler that never answers holds no faulting thread forever. At most two codes are
// sent. The state behaviours send oldState and return the handler's state in newState/newStateCount.
kern_return_t raiseException(mach_port_t port, exception_behavior_t behavior, thread_t thread, task_t task,
                             exception_type_t exception, const mach_exception_data_type_t* codes,
                             mach_msg_type_number_t codeCount, thread_state_flavor_t* flavor,
                             const natural_t* oldState, mach_msg_type_number_t oldStateCount, natural_t* newState,
                             mach_msg_type_number_t* newStateCount);

} // namespace machlayer
