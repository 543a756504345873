#pragma once

// Hands an exception to the handlers that were registered before the crash reporter. RUNS-DURING-CRASH: reads
// only the fixed-size port set and the stack; no allocation, no lock.

#include "Platform/Mach/Mach.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Saved exception-port registrations; entry i of the four arrays is one registration. Owns no port references.
typedef struct rdcrash_mach_exception_port_set {
    uint32_t count;
    exception_mask_t masks[EXC_TYPES_COUNT];
    mach_port_t ports[EXC_TYPES_COUNT];
    exception_behavior_t behaviors[EXC_TYPES_COUNT];
    thread_state_flavor_t flavors[EXC_TYPES_COUNT];
} rdcrash_mach_exception_port_set;

// Raises the exception on the first saved registration whose mask holds it and whose port is valid, and returns
// that handler's answer; KERN_FAILURE when none matches, or when the match wants 64-bit codes (never forwarded).
kern_return_t RDCrashMachExceptionForward(task_t task, thread_t thread, exception_type_t exceptionType,
                                          const mach_exception_data_type_t* codes,
                                          mach_msg_type_number_t codeCount,
                                          const rdcrash_mach_exception_port_set* portSet);

#ifdef __cplusplus
}
#endif
