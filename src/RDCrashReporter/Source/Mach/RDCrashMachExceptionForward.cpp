/*
 * Passes an exception on to a handler saved in a port set. It picks one registration by mask and
 * port, narrows the codes to the older width, and makes the raise call that the registration's
 * behaviour asks for. Behaviours that carry thread state need the state read from the thread
 * first.
 */
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionForward.h"

#include <cstdint>

namespace {

// The exception RPCs carry at most this many codes.
constexpr mach_msg_type_number_t MaxForwardedCodes = 2;

} // namespace

extern "C" kern_return_t RDCrashMachExceptionForward(task_t task, thread_t thread, exception_type_t exceptionType,
                                                     const mach_exception_data_type_t* codes,
                                                     mach_msg_type_number_t codeCount,
                                                     const rdcrash_mach_exception_port_set* portSet) {
    // The range check also keeps the shift below within the mask's width.
    if (exceptionType <= 0 || exceptionType >= EXC_TYPES_COUNT) {
        return KERN_FAILURE;
    }
    // Masks hold one bit per type, so type 1 tests bit value 2.
    const exception_mask_t bit = 1u << exceptionType;
    // Clamped so that a larger stored count cannot lead the search past the arrays.
    const std::uint32_t count = portSet->count < EXC_TYPES_COUNT ? portSet->count : EXC_TYPES_COUNT;
    // The value count stands for "no match", which also covers an empty set.
    std::uint32_t picked = count;
    for (std::uint32_t index = 0; index < count; index++) {
        if (MACH_PORT_VALID(portSet->ports[index]) && (portSet->masks[index] & bit) != 0) {
            picked = index;
            break;
        }
    }
    if (picked == count || codeCount > MaxForwardedCodes) {
        return KERN_FAILURE;
    }
    // Only the first match is considered; if its behaviour is refused, later entries are not
    // tried.
    const exception_behavior_t behavior = portSet->behaviors[picked];
    // The 64-bit raise calls are not used: such a handler is not given the exception.
    if ((behavior & MACH_EXCEPTION_CODES) != 0) {
        return KERN_FAILURE;
    }
    exception_data_type_t narrowCodes[MaxForwardedCodes] = {};
    for (mach_msg_type_number_t index = 0; index < codeCount; index++) {
        // Keeps the low 32 bits of each code.
        narrowCodes[index] = static_cast<exception_data_type_t>(codes[index]);
    }
    const mach_port_t port = portSet->ports[picked];
    switch (behavior) {
    case EXCEPTION_DEFAULT:
        return exception_raise(port, thread, task, exceptionType, narrowCodes, codeCount);
    case EXCEPTION_STATE:
    case EXCEPTION_STATE_IDENTITY: {
        thread_state_flavor_t flavor = portSet->flavors[picked];
        natural_t state[THREAD_STATE_MAX];
        // In: the room in the buffer. Out: the words the flavour really filled, which is what gets
        // sent.
        mach_msg_type_number_t stateCount = THREAD_STATE_MAX;
        const kern_return_t read = thread_get_state(thread, flavor, state, &stateCount);
        if (read != KERN_SUCCESS) {
            return read;
        }
        mach_msg_type_number_t newStateCount = THREAD_STATE_MAX;
        if (behavior == EXCEPTION_STATE) {
            return exception_raise_state(port, exceptionType, narrowCodes, codeCount, &flavor, state, stateCount,
                                         state, &newStateCount);
        }
        return exception_raise_state_identity(port, thread, task, exceptionType, narrowCodes, codeCount, &flavor,
                                              state, stateCount, state, &newStateCount);
    }
    default:
        return KERN_FAILURE;
    }
}
