// CallThroughVector: the software interrupts of rt/services.h and the driver's PCI BIOS and
// Virtual DMA Services calls, made as the processor makes an interrupt (FLAGS pushed,
// interrupts disabled, a far call through the vector table) from one place that keeps what
// compiled code relies on and outside code may change: EBP, EBX, ESI, EDI in full, DS, ES, FS,
// GS; DF is cleared afterwards. So each call site is a near call instead of its own save and
// restore.
//
// A stub per vector, rt_int_<vector>, pushes the vector's place in the table and jumps here;
// the caller's registers are the service's inputs, and EAX, ECX, EDX and the flags come back
// as the service leaves them (a segment register as an input is the caller's to set and put
// back around the call).
#include "rt/trampoline.inc"

        .code16

.macro VECTOR_STUB number
        .section .text.rt_int_\number, "ax"
        .globl rt_int_\number
rt_int_\number:
        pushw $\number * 4
        jmp CallThroughVector
.endm

        VECTOR_STUB 0x10
        VECTOR_STUB 0x15
        VECTOR_STUB 0x16
        VECTOR_STUB 0x1a
        VECTOR_STUB 0x21
        VECTOR_STUB 0x4b

        .section .text.CallThroughVector, "ax"
CallThroughVector:
        SAVE_COMPILER_REGISTERS
        movw %sp, %bp
        movw 24(%bp), %bp               // the stub's word, above the 24 bytes just saved
        pushw $0
        popw %fs
        pushfw
        cli
        lcallw *%fs:(%bp)
        RESTORE_COMPILER_REGISTERS
        cld
        leal 2(%esp), %esp              // the stub's word; the flags stay the service's
        retl
