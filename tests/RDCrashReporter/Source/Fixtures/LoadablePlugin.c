// A library the image-list tests load and unload while the list is read.
int rdcrash_test_plugin_answer(void) {
    return 42;
}
