// A library the image-list tests load and unload while the list is read, and the naming tests strip: its static
// function is named only by the full symbol table.
__attribute__((noinline)) static int rdcrash_test_plugin_scaled(int value) {
    return value * 6 + 1;
}

int rdcrash_test_plugin_answer(void) {
    return rdcrash_test_plugin_scaled(7) - 1;
}
