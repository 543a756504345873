// A library the crash capture benchmark loads only after its image list was brought in step with the loader, as a
// program loads a plugin after enabling the reporter. Each call passes through a static function, which only the
// full symbol table names.
volatile int bench_late_library_calls;

__attribute__((noinline, noipa)) static void bench_late_library_forward(void (*callback)(void)) {
    callback();
    // Work after the call keeps it from being a tail jump, which would leave no frame.
    bench_late_library_calls++;
}

void bench_late_library_call(void (*callback)(void)) {
    bench_late_library_forward(callback);
    bench_late_library_calls++;
}
