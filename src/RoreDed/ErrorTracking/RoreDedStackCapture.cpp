#include "RoreDed/ErrorTracking/RoreDedStackCapture.h"

#include "RoreDed/ErrorTracking/RoreDedUnwindRules.h"

#include <unwind.h>

namespace {

struct Walk {
    std::span<uint64_t> addresses;
    size_t count = 0;
};

_Unwind_Reason_Code recordFrame(_Unwind_Context* context, void* argument)
{
    auto* walk = static_cast<Walk*>(argument);
    const uint64_t address = _Unwind_GetIP(context);
    if (address == 0 || walk->count == walk->addresses.size())
        return _URC_END_OF_STACK;
    walk->addresses[walk->count++] = address;
    return _URC_NO_REASON;
}

constexpr size_t walkFellBack = static_cast<size_t>(-1);

} // namespace

// Records the return addresses from a frame whose return address, stack pointer (the caller's, once returned) and
// frame pointer are given, following the kept rules; walkFellBack at the first frame no rule describes.
extern "C" [[gnu::used, gnu::visibility("hidden")]] size_t rorededWalkFrames(uint64_t* addresses, size_t capacity,
                                                                             uint64_t returnAddress,
                                                                             uint64_t stackPointer,
                                                                             uint64_t framePointer)
{
    const uint64_t generation = loadedImagesGeneration();
    size_t count = 0;
    while (returnAddress != 0 && count < capacity) {
        addresses[count++] = returnAddress;
        const UnwindRule rule = unwindRuleAt(returnAddress, generation);
        if (rule.kind == UnwindRule::Kind::outermost)
            break;
        if (rule.kind == UnwindRule::Kind::unsupported)
            return walkFellBack;
        const uint64_t cfa = (rule.cfaFromFramePointer ? framePointer : stackPointer) + rule.cfaOffset;
        // Every caller's frame lies above its callee's; anything else is a stack this walk does not follow.
        if (cfa <= stackPointer)
            return walkFellBack;
        returnAddress = *reinterpret_cast<const uint64_t*>(cfa + rule.returnAddressOffset);
        if (rule.framePointerSaved)
            framePointer = *reinterpret_cast<const uint64_t*>(cfa + rule.framePointerOffset);
        stackPointer = cfa;
    }
    return count;
}

// Starts rorededWalkFrames from its caller's frame: the caller's return address is the one this call pushed, its
// stack pointer is the one above it, and its frame pointer is untouched yet.
extern "C" [[gnu::visibility("hidden")]] size_t rorededWalkFromCaller(uint64_t* addresses, size_t capacity);
asm(R"(
    .pushsection .text
    .p2align 4
    .type rorededWalkFromCaller, @function
rorededWalkFromCaller:
    .cfi_startproc
    movq (%rsp), %rdx
    leaq 8(%rsp), %rcx
    movq %rbp, %r8
    jmp rorededWalkFrames
    .cfi_endproc
    .size rorededWalkFromCaller, .-rorededWalkFromCaller
    .popsection
)");

size_t captureReturnAddresses(std::span<uint64_t> addresses)
{
    const size_t count = rorededWalkFromCaller(addresses.data(), addresses.size());
    if (count != walkFellBack)
        return count;
    // The C++ runtime's walk, from this function as well: slower, as it reads every frame's call-frame information
    // anew, but it follows all of it.
    Walk walk{addresses};
    _Unwind_Backtrace(recordFrame, &walk);
    return walk.count;
}
