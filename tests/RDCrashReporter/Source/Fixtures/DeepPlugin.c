// A library in which threads park thousands of distinct calls deep: a chain of static functions, each calling the
// next (generated, see CMakeLists.txt), entered at any of them; and an exported function a crash passes through.

// Each step calls the next, or, at the depth asked for, the parking callback; the work after the call keeps it from
// being a tail jump, and noipa keeps each whole and under its own name.
#define STEP(number, next)                                                                                            \
    __attribute__((noinline, noipa)) static int step_##number(int depth, void (*park)(void)) {                        \
        if (depth == 0) {                                                                                              \
            park();                                                                                                    \
            return 0;                                                                                                  \
        }                                                                                                              \
        return step_##next(depth - 1, park) + 1;                                                                       \
    }
#define DECLARE_STEP(number) static int step_##number(int depth, void (*park)(void));

#include "DeepPluginSteps.h"

// Parks the calling thread through `depth` steps from step `first`.
int rdcrash_test_deep_park(int first, int depth, void (*park)(void)) {
    return rdcrash_test_deep_steps[first](depth, park) + 1;
}

// Only the full symbol table names it.
__attribute__((noinline, noipa)) static int crash_forward(void (*callback)(void)) {
    callback();
    return 1;
}

int crash_run(void (*callback)(void)) {
    return crash_forward(callback) + 1;
}
