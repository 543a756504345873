// Source of the symbol-table fixtures: external functions, a local one, and two external names for one address.

__attribute__((noinline)) static int local_helper(int value) {
    return value * 3 + 1;
}

__attribute__((noinline)) int visible_function(int value) {
    return local_helper(value) + 2;
}

__attribute__((noinline)) int second_function(int value) {
    return visible_function(value) * 2;
}

__asm__(".globl _twin_first\n.globl _twin_second\n.p2align 2\n_twin_first:\n_twin_second:\n ret\n");

int main(void) {
    return second_function(1);
}
