// PacketCall, the tools' one way into a packet driver, and DiscardReceiver.
#include "pkt_offsets.h"

        .code16
        .text

// PacketCall (EAX = near address of a pkt::Registers, EDX = the driver's entry, segment in
// the upper half): loads the block's registers, calls the entry as a software interrupt
// would (FLAGS pushed, interrupts off, far call; the driver returns with IRET), then stores
// every general register, DS, ES and FLAGS that came back. A far call through a variable
// serves any vector without an INT whose number would have to be patched into the code.
// Keeps what compiled code relies on: EBX, ESI, EDI, EBP, the segment registers, DF clear and
// the upper half of ESP zero.
        .globl PacketCall
PacketCall:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        pushw %ds
        pushw %es
        pushw %fs
        pushw %gs
        movl %edx, entry
        pushw %ax                       // the block, found again after the call
        movw %ax, %bx
        movl PKT_REGS_ECX(%bx), %ecx
        movl PKT_REGS_EDX(%bx), %edx
        movl PKT_REGS_ESI(%bx), %esi
        movl PKT_REGS_EDI(%bx), %edi
        movw PKT_REGS_ES(%bx), %es
        movl PKT_REGS_EAX(%bx), %eax
        pushw PKT_REGS_DS(%bx)
        movl PKT_REGS_EBX(%bx), %ebx
        popw %ds
        pushfw
        cli
        lcallw *%cs:entry
        pushfw
        pushw %ds
        pushl %ebx
        movw %sp, %bp                   // 0 EBX, 4 DS, 6 FLAGS, 8 the block
        movw 8(%bp), %bx
        pushw %cs                       // tiny model: our data segment is the code segment
        popw %ds
        movl %eax, PKT_REGS_EAX(%bx)
        movl %ecx, PKT_REGS_ECX(%bx)
        movl %edx, PKT_REGS_EDX(%bx)
        movl %esi, PKT_REGS_ESI(%bx)
        movl %edi, PKT_REGS_EDI(%bx)
        movw %es, PKT_REGS_ES(%bx)
        movl 0(%bp), %eax
        movl %eax, PKT_REGS_EBX(%bx)
        movw 4(%bp), %ax
        movw %ax, PKT_REGS_DS(%bx)
        movw 6(%bp), %ax
        movw %ax, PKT_REGS_FLAGS(%bx)
        addw $10, %sp
        popw %gs
        popw %fs
        popw %es
        popw %ds
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        movzwl %sp, %esp                // in case the driver left the upper half set
        cld
        retl

// DiscardReceiver: a receiver (far call, far return) that refuses every frame with a null
// buffer, for a handle that is opened only to ask about the interface.
        .globl DiscardReceiver
DiscardReceiver:
        xorw %di, %di
        movw %di, %es
        lretw

        .data
        .balign 4
entry:
        .long 0

        // No executable stack: keeps the relocatable link of the transient part quiet.
        .section .note.GNU-stack, "", @progbits
