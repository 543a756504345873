#include "Platform/Mach/MachThreadState.h"
#include "Platform/Mach/MachTable.h"

#include <cstdint>
#include <cstring>

namespace machlayer {
namespace {

// The order of the state's registers, as indexes into the signal context's registers.
constexpr int RegisterOrder[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI, REG_RBP,
                                 REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13,
                                 REG_R14, REG_R15, REG_RIP, REG_EFL, REG_CSGSFS};
constexpr int RegisterCount = sizeof RegisterOrder / sizeof RegisterOrder[0];

} // namespace

void threadStateFromContext(const ucontext_t* context, natural_t* state) {
    std::uint64_t registers[x86_THREAD_STATE64_COUNT / 2] = {};
    for (int index = 0; index < RegisterCount; index++) {
        registers[index] = static_cast<std::uint64_t>(context->uc_mcontext.gregs[RegisterOrder[index]]);
    }
    // cs, fs and gs are packed in one register of the signal context.
    const std::uint64_t segments = registers[RegisterCount - 1];
    registers[RegisterCount - 1] = segments & 0xffff;
    registers[RegisterCount] = (segments >> 32) & 0xffff;
    registers[RegisterCount + 1] = (segments >> 16) & 0xffff;
    std::memcpy(state, registers, sizeof registers);
}

// The segment registers are the kernel's to keep; only the general registers, rip and rflags are written back.
void threadStateToContext(const natural_t* state, ucontext_t* context) {
    std::uint64_t registers[x86_THREAD_STATE64_COUNT / 2];
    std::memcpy(registers, state, sizeof registers);
    for (int index = 0; index < RegisterCount - 1; index++) {
        context->uc_mcontext.gregs[RegisterOrder[index]] = static_cast<greg_t>(registers[index]);
    }
}

} // namespace machlayer

extern "C" kern_return_t thread_get_state(thread_t thread, thread_state_flavor_t flavor, natural_t* state,
                                          mach_msg_type_number_t* count) {
    if (flavor != x86_THREAD_STATE64) {
        return KERN_INVALID_ARGUMENT;
    }
    if (*count < x86_THREAD_STATE64_COUNT) {
        return KERN_INVALID_ARGUMENT;
    }
    machlayer::TableLock lock;
    const machlayer::Entry* entry = machlayer::lookup(thread);
    if (entry == nullptr || entry->kind != machlayer::Kind::Thread) {
        return KERN_INVALID_ARGUMENT;
    }
    if (entry->faultContext == nullptr) {
        return KERN_FAILURE;
    }
    machlayer::threadStateFromContext(entry->faultContext, state);
    *count = x86_THREAD_STATE64_COUNT;
    return KERN_SUCCESS;
}
