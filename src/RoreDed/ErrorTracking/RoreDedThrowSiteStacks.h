#pragma once

#include "RoreDed/ErrorTracking/RoreDedStackCapture.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

// The stacks C++ exceptions were thrown with. The library defines the C++ runtime's throw entry (__cxa_throw) over
// the runtime's own and forwards every throw to it, after recording the thrower's return addresses beside the
// exception: in a fixed table of slots keyed by the thrown object, released when the runtime destroys the
// exception (the slot's owner stands in for the exception's destructor and calls it in turn). Recording takes no
// lock, allocates nothing and never throws; an exception that finds no free slot among the few its address may use
// (the table full or nearly), or is thrown while another definition of the throw entry comes first and never
// reaches this one, keeps no stack.

// The most exceptions that keep their stacks at once, and the most frames each keeps (its innermost ones): as many
// as a capture of the calling thread's stack, so that a throw from any depth short of that keeps its whole stack,
// the function that caught it and main included.
inline constexpr size_t maximumRecordedThrows = 128;
inline constexpr size_t maximumThrowFrames = maximumCapturedFrames;

// The return addresses the exception was thrown with, innermost first: the first lies in the function that threw
// it. Empty for a null pointer, an exception never thrown (made by std::make_exception_ptr) and one whose stack was
// not kept.
std::vector<uint64_t> throwSiteReturnAddresses(const std::exception_ptr& exception) noexcept;
