// Functions whose unwinding the linker describes with every compact encoding mode. Built twice: with frame
// pointers (frame mode) and without them (the frameless modes); FRAMELESS names the second build's functions.
// unwind_dwarf's CFI states what no compact encoding can (a frame address kept in a general register, a register
// saved away from its push slot), so its entry refers to DWARF.

void sink(volatile long *values, int count);

#ifdef FRAMELESS
#define NAME(name) name##_frameless
#else
#define NAME(name) name##_frame
#endif

// Keeps many values alive across calls, so that callee-saved registers are saved.
long NAME(unwind_saves)(long a, long b, long c, long d, long e) {
    volatile long values[4] = {a, b, c, d};
    sink(values, 4);
    long x = a * 3 + e, y = b * 5 + d, z = c * 7 + a, w = d * 11 + b, v = e * 13 + c;
    sink(values, 2);
    return x ^ y ^ z ^ w ^ v;
}

// A small stack: the immediate stack size.
long NAME(unwind_small)(long a) {
    volatile long values[2] = {a, a + 1};
    sink(values, 2);
    return values[0];
}

// A stack too large for the immediate form: its size is read from the function's own instructions.
long NAME(unwind_large)(long a) {
    volatile long values[600];
    values[0] = a;
    sink(values, 600);
    return values[1];
}

#ifndef FRAMELESS
#if defined(__x86_64__)
__asm__(".globl _unwind_dwarf\n_unwind_dwarf:\n  .cfi_startproc\n  pushq %rbx\n  .cfi_def_cfa_offset 16\n"
        "  .cfi_offset %rbx, -16\n  movq %rsp, %rbx\n  .cfi_def_cfa_register %rbx\n  popq %rbx\n  retq\n"
        "  .cfi_endproc\n");
#elif defined(__aarch64__)
__asm__(".globl _unwind_dwarf\n_unwind_dwarf:\n  .cfi_startproc\n  sub sp, sp, #32\n  .cfi_def_cfa_offset 32\n"
        "  str x19, [sp, #8]\n  .cfi_offset x19, -24\n  ldr x19, [sp, #8]\n  add sp, sp, #32\n  ret\n"
        "  .cfi_endproc\n");
#endif
#endif
