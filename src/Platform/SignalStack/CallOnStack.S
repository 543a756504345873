// void signalstack_call_on_stack(void* top, const stack_t* stack, void (*work)(void*), void* argument)
//
// The kernel refuses to replace the alternate stack while the stack pointer lies on it, as it does in a handler
// that runs there: the new one is set from the new stack, and the old one restored from the old stack. The frame is
// chained through %rbp, with call frame information, so that debuggers and unwinders walk from the work's frames
// back to the signal frame and the interrupted code.
#include <sys/syscall.h>

    .text
    .globl signalstack_call_on_stack
    .hidden signalstack_call_on_stack
    .type signalstack_call_on_stack, @function
signalstack_call_on_stack:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    .cfi_offset %rbx, -24
    pushq %r12
    .cfi_offset %r12, -32
    pushq %r13
    .cfi_offset %r13, -40
    // The replaced alternate stack (a stack_t) is kept in this frame, at -64(%rbp).
    subq $40, %rsp
    movq %rdx, %rbx
    movq %rcx, %r12
    movq %rdi, %rsp
    movq %rsi, %rdi
    leaq -64(%rbp), %rsi
    movl $SYS_sigaltstack, %eax
    syscall
    // Zero when the stack was made the alternate one, and the replaced one is then to be restored.
    movq %rax, %r13
    movq %r12, %rdi
    callq *%rbx
    leaq -64(%rbp), %rsp
    testq %r13, %r13
    jnz 1f
    movq %rsp, %rdi
    xorl %esi, %esi
    movl $SYS_sigaltstack, %eax
    syscall
1:
    addq $40, %rsp
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size signalstack_call_on_stack, .-signalstack_call_on_stack

    .section .note.GNU-stack,"",@progbits
