/*
 * Compares, copies, fills and measures memory with plain loops that keep no state between calls.
 * Copying and filling go eight bytes at a time and finish the remainder singly.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include <stdint.h>

// RUNS-DURING-CRASH: every function here. The compiler must not turn these loops back into library calls.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

int rdcrash_async_strcmp(const char *left, const char *right) {
    const unsigned char *a = (const unsigned char *)left;
    const unsigned char *b = (const unsigned char *)right;
    // Testing only the left byte for NUL is enough: if the right text ends first, the bytes differ
    // and the loop stops there.
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    return (int)*a - (int)*b;
}

int rdcrash_async_strncmp(const char *left, const char *right, size_t count) {
    const unsigned char *a = (const unsigned char *)left;
    const unsigned char *b = (const unsigned char *)right;
    for (size_t index = 0; index < count; index++) {
        if (a[index] != b[index]) {
            return (int)a[index] - (int)b[index];
        }
        // Both texts end here, so nothing behind their NULs is read.
        if (a[index] == 0) {
            return 0;
        }
    }
    return 0;
}

// Word by word, then byte by byte: a fixed-size __builtin_memcpy is one load or store, never a library call.
void *rdcrash_async_memcpy(void *destination, const void *source, size_t count) {
    unsigned char *to = destination;
    const unsigned char *from = source;
    size_t index = 0;
    // With a count of 13, one word covers bytes 0 to 7 and the byte loop copies 8 to 12.
    for (; index + sizeof(uint64_t) <= count; index += sizeof(uint64_t)) {
        uint64_t word;
        __builtin_memcpy(&word, from + index, sizeof word);
        __builtin_memcpy(to + index, &word, sizeof word);
    }
    for (; index < count; index++) {
        to[index] = from[index];
    }
    return destination;
}

void *rdcrash_async_memset(void *destination, int byte, size_t count) {
    unsigned char *to = destination;
    // The product repeats the byte in all eight places: 0xAB gives 0xABABABABABABABAB.
    const uint64_t word = (unsigned char)byte * UINT64_C(0x0101010101010101);
    size_t index = 0;
    for (; index + sizeof word <= count; index += sizeof word) {
        __builtin_memcpy(to + index, &word, sizeof word);
    }
    for (; index < count; index++) {
        to[index] = (unsigned char)byte;
    }
    return destination;
}

size_t rdcrash_async_strnlen(const char *text, size_t maximum) {
    size_t length = 0;
    // The bound is tested first, so `text[maximum]` is never read.
    while (length < maximum && text[length] != 0) {
        length++;
    }
    return length;
}
