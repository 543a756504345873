/*
 * Replaces the C library's allocation functions for the whole program with versions that first
 * call countCall() and then hand the request to glibc's own __libc_ entry points. An
 * AllocationCounter object allocates nothing itself: it only resets the shared count, switches
 * counting on and off, and reads the sum.
 */
#include "Support/AllocationCounter.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
}

namespace {
std::atomic<bool> s_counting{false};
std::atomic<int> s_allocatorCalls{0};

void countCall() {
    if (s_counting.load()) {
        s_allocatorCalls.fetch_add(1);
    }
}
} // namespace

extern "C" void* malloc(std::size_t size) {
    countCall();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
    countCall();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size) {
    countCall();
    return __libc_realloc(pointer, size);
}

extern "C" void free(void* pointer) {
    countCall();
    __libc_free(pointer);
}

AllocationCounter::AllocationCounter() {
    // Cleared before counting is switched on, so no call from another thread is counted and then
    // wiped.
    s_allocatorCalls = 0;
    s_counting = true;
}

AllocationCounter::~AllocationCounter() {
    s_counting = false;
}

int AllocationCounter::stop() {
    s_counting = false;
    return s_allocatorCalls.load();
}
