// A function whose frame is as large as its build says. Two builds that differ only in that size have the same code
// at the same offsets, so loaded one after the other at one address, their calls return to the same address from
// frames of different sizes.

#include <cstring>

extern "C" void callThroughFrame(void (*callee)())
{
    char frame[STACK_WALK_FRAME_BYTES];
    // Zeroed: a walk that took this frame for the other build's would read a return address of 0 in it.
    std::memset(frame, 0, sizeof frame);
    asm volatile("" : : "r"(frame) : "memory");
    callee();
    asm volatile("" : : "r"(frame) : "memory");
}
