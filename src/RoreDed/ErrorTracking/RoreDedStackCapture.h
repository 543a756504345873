#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The most return addresses one capture records; deeper stacks keep their innermost frames.
inline constexpr size_t maximumCapturedFrames = 256;

// Writes the calling thread's return addresses, innermost first, into the buffer and answers how many it wrote.
// The walk follows the call-frame information of every image, so frames of code built without frame pointers
// (the C library's among them) are walked correctly; it keeps what it read of a return address for the next walks
// that meet it, and allocates nothing. The first address lies in this function itself.
size_t captureReturnAddresses(std::span<uint64_t> addresses);
