// A library the image-list tests load and unload while the list is read, the naming tests strip (its static
// functions are named only by the full symbol table) and the crash helper loads late and crashes through.
__attribute__((noinline)) static int rdcrash_test_plugin_scaled(int value) {
    return value * 6 + 1;
}

int rdcrash_test_plugin_answer(void) {
    return rdcrash_test_plugin_scaled(7) - 1;
}

// Calls back from a static function, so that a crash in the callback has a frame only the full symbol table names;
// kept whole and under its own name (no clone), as gdb shows it.
__attribute__((noinline, noipa)) static int rdcrash_test_plugin_forward(void (*callback)(void)) {
    callback();
    return rdcrash_test_plugin_scaled(7);
}

// The work after the call keeps the call from being a tail jump.
int rdcrash_test_plugin_call(void (*callback)(void)) {
    return rdcrash_test_plugin_forward(callback) - 1;
}
