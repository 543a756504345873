// Two hundred thousand exported functions of one byte each, for a library whose dynamic symbol table is large.
    .text
    .altmacro
    .macro exported number
    .globl rdcrash_test_exported_\number
    .type rdcrash_test_exported_\number, @function
rdcrash_test_exported_\number:
    ret
    .size rdcrash_test_exported_\number, 1
    .endm
    .set index, 0
    .rept 200000
    exported %index
    .set index, index + 1
    .endr
    .section .note.GNU-stack,"",@progbits
