// CallCompletionUpcall: the far call of as_send_pkt's completion upcall, on the caller's stack.
//
// In (-mregparm=3): EAX = the upcall (offset, segment), EDX = the frame's far address for
// ES:DI, CX = the caller's SP at the call (the bottom of its ApiFrame); GS = the caller's
// stack segment (the call's frame segment). The upcall gets AX = 0 and may change every
// register but BP, SS and SP.
//
// A call from a foreign stack runs the upcall below its ApiFrame on that stack, and lowers
// stack_free_top to our SP meanwhile, so that a packet call made from inside the upcall starts
// below the live part of the private stack. A call that came on our own stack (from a
// receiver) nests on the current stack. Either way the previous SS:ESP goes on the stack the
// upcall runs on and comes back from there, so the upcall may call as_send_pkt again.
#include "api/stack_switch.inc"
#include "api/trampoline.inc"

        .code16
        .text
        .globl CallCompletionUpcall
CallCompletionUpcall:
        SAVE_COMPILER_REGISTERS
        pushw stack_free_top
        movw %ss, %si
        movl %esp, %edi
        movw %gs, %bx
        cmpw %bx, %si
        je 1f
        movw %sp, stack_free_top
        movw %bx, %ss                   // holds interrupts off for the next instruction
        movzwl %cx, %esp
1:      pushw %si                       // our SS:ESP, for the way back
        pushl %edi
        pushl %eax                      // the upcall, for the indirect far call
        movw %dx, %di
        shrl $16, %edx
        movw %dx, %es
        xorw %ax, %ax                   // status: queued
        movw %sp, %bp
        lcallw *%ss:(%bp)
        addw $4, %sp                    // the upcall kept SS:SP (not necessarily BP)
        LEAVE_DRIVER_STACK
        popw %ss:stack_free_top
        RESTORE_COMPILER_REGISTERS
        cld
        retl
