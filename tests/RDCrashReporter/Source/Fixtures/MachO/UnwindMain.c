// The entry point and the callee of the compact-unwind fixture.
void sink(volatile long *values, int count) {
    (void)values;
    (void)count;
}

int main(void) {
    return 0;
}
