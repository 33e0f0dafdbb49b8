// CallReceiver, the trampoline of the receiver upcall.
//
// -mregparm=3: EAX = handle, EDX = which (0 or 1), ECX = length, then on the stack the
// pointer and the receiver (far pointers, offset word first). The receiver may change every
// register but BP, SS and SP, and any flag; everything compiled code relies on (EBX, ESI, EDI,
// EBP in full, DS, ES, FS, GS, DF clear, and the interrupt flag it had) is put back here.
#include "api/trampoline.inc"

        .code16
        .text
        .globl CallReceiver
CallReceiver:
        pushfw
        SAVE_COMPILER_REGISTERS
        movw %sp, %bp                   // BP-relative addressing uses SS: ours throughout
        movw %ax, %bx                   // BX = handle
        movw %dx, %ax                   // AX = which
        ldsw 30(%bp), %si               // DS:SI = pointer
        testw %ax, %ax
        jnz 1f
        stc                             // the first call: carry set
        pushw %ax                       // the marker
        pushfw                          // called as an interrupt would be
        lcallw *34(%bp)
        lfsw 30(%bp), %bx               // its answer, ES:DI, into *pointer
        movw %di, %fs:(%bx)
        movw %es, %fs:2(%bx)
        jmp 2f
1:      clc                             // the second call: carry clear
        pushw %ax
        pushfw
        lcallw *34(%bp)
        // A far return leaves FLAGS and the marker, an interrupt return the marker only:
        // SP comes back from BP whichever it was.
2:      movw %bp, %sp
        RESTORE_COMPILER_REGISTERS
        popfw                           // DF clear, IF as the caller had it
        retl
