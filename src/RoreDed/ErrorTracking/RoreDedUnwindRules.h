#pragma once

#include <cstdint>

// How to step from a frame to its caller, when the frame's call-frame information says it in the few terms the
// stack walk follows: the frame's canonical frame address (CFA) is the stack pointer or the frame pointer plus an
// offset, the return address is saved at the CFA plus an offset, and the frame pointer is either kept or saved at
// the CFA plus an offset; the caller's stack pointer is the CFA. Anything else (expressions, signal frames, a CFA
// in another register) is `unsupported` and left to the C++ runtime's unwinder.
struct UnwindRule {
    enum class Kind : uint8_t { unsupported, outermost, step };

    int32_t cfaOffset = 0;
    int16_t framePointerOffset = 0;
    int8_t returnAddressOffset = 0;
    Kind kind : 2 = Kind::unsupported;
    bool cfaFromFramePointer : 1 = false;
    bool framePointerSaved : 1 = false;
};

// How many images the loader has unloaded so far: a walk reads it once and looks its rules up with it.
uint64_t loadedImagesGeneration();

// The rule of the frame that returns to `returnAddress`, from the rules kept for return addresses seen before or
// else from the call-frame information of the address's image (then kept). `loadedImagesGeneration` changes
// whenever an image is unloaded, so that no rule of an unloaded image serves code loaded at its place. Allocates
// nothing and takes no lock of its own; safe from any number of threads.
UnwindRule unwindRuleAt(uint64_t returnAddress, uint64_t loadedImagesGeneration);
