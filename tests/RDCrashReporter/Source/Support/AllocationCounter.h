#pragma once

// Counts calls of the C allocator while it lives (until stop()). Only programs that link
// Support/AllocationCounter.cpp, which replaces malloc and free, may use it; the sanitizers own the allocator, so
// such programs are not built with them.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Stops counting and returns the calls seen.
    int stop();
};
