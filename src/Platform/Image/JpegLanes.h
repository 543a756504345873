#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

// Lanes of 32-bit numbers worked on side by side, in the compiler's generic vectors, for the JPEG encoder's
// transform and quantiser: each lane goes through exactly the operations, in the same order, that its value would
// go through alone, so the results are bit for bit those of working on one at a time, whatever the number of lanes.
// Four lanes (SSE2) run on every x86-64 processor, eight (AVX2) where the processor has them (`hasEightLanes`).
// Code on lanes is written once, as always-inlined templates, and inlined into two entry points, one of them
// marked for AVX2, so that each is compiled for its own lanes.
//
// The eight-lane helpers take and return 32-byte vectors, which GCC notes would pass differently without AVX; each
// is inlined into an AVX2 entry point, so none is ever called across that boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace jpegencoder {

template <int width>
struct Lanes {
    static constexpr int count = width;
    typedef float Float __attribute__((vector_size(4 * width)));
    typedef int32_t Int __attribute__((vector_size(4 * width)));
};
typedef int16_t Short8 __attribute__((vector_size(16)));
typedef int16_t Short16 __attribute__((vector_size(32)));

// Whether this processor has the eight lanes of AVX2.
bool hasEightLanes();

template <typename Vector, typename Value>
[[gnu::always_inline]] inline Vector splat(Value value)
{
    return value - Vector{}; // exact, -0 included
}

template <typename Vector, typename Value>
[[gnu::always_inline]] inline Vector load(const Value* values)
{
    Vector vector;
    std::memcpy(&vector, values, sizeof vector);
    return vector;
}

template <typename Value, typename Vector>
[[gnu::always_inline]] inline void store(Value* values, Vector vector)
{
    std::memcpy(values, &vector, sizeof vector);
}

// Eight 16-bit values widened to 32 bits with their sign, into 8 / L::count vectors. (Written as a shuffle and a
// shift, which every width compiles to a few instructions, where a conversion came out value by value.)
template <typename L>
[[gnu::always_inline]] inline void widened(Short8 values, typename L::Int* out)
{
    using Int = typename L::Int;
    if constexpr (L::count == 8) {
        out[0] = reinterpret_cast<Int>(
                     __builtin_shufflevector(values, values, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7))
                 >> 16;
    } else {
        out[0] = reinterpret_cast<Int>(__builtin_shufflevector(values, values, 0, 0, 1, 1, 2, 2, 3, 3)) >> 16;
        out[1] = reinterpret_cast<Int>(__builtin_shufflevector(values, values, 4, 4, 5, 5, 6, 6, 7, 7)) >> 16;
    }
}

// Eight 32-bit values, in 8 / L::count vectors and each within 16 bits, narrowed to 16 bits.
template <typename L>
[[gnu::always_inline]] inline Short8 narrowed(const typename L::Int* parts)
{
    if constexpr (L::count == 8) {
        const auto halves = reinterpret_cast<Short16>(parts[0]);
        return __builtin_shufflevector(halves, halves, 0, 2, 4, 6, 8, 10, 12, 14);
    } else {
        return __builtin_shufflevector(reinterpret_cast<Short8>(parts[0]), reinterpret_cast<Short8>(parts[1]), 0, 2,
                                       4, 6, 8, 10, 12, 14);
    }
}

// Rounds half away from zero, as libjpeg's quantiser does. (-0.0 is given -0.5 instead of 0.5, which rounds to 0
// all the same.)
template <typename L>
[[gnu::always_inline]] inline typename L::Int rounded(typename L::Float values)
{
    using Int = typename L::Int;
    const Int sign = reinterpret_cast<Int>(values) & splat<Int>(INT32_MIN);
    const auto half = reinterpret_cast<typename L::Float>(sign | reinterpret_cast<Int>(splat<typename L::Float>(0.5f)));
    return __builtin_convertvector(values + half, Int);
}

} // namespace jpegencoder
