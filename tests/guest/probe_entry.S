// Test build only: ProbeEntry, a second packet-interface-style entry for ProbeDispatch, and
// ProbeNestedCall, which calls the packet interface from code on the driver's stack.
#include "api/entry.inc"

        .code16
        .text
        .globl ProbeEntry
ProbeEntry:
        PACKET_ENTRY ProbeDispatch

// ProbeNestedCall (EAX = far pointer to a register block): loads the registers from the block,
// calls the packet interface at vector 60h (INT, or PUSHF/CLI/CALL FAR when the style word is
// not 0) and stores the registers and FLAGS it returns in the block.
// Block: EAX EBX ECX EDX ESI EDI EBP (dwords, 0-27), DS 28, ES 30, FLAGS 32, style 34.
        .globl ProbeNestedCall
ProbeNestedCall:
        pushal
        pushw %ds
        pushw %es
        pushw %fs
        pushw %gs
        pushl %eax                      // the block, for the results
        movw %ax, %bx
        shrl $16, %eax
        movw %ax, %fs                   // FS:BX = the block
        xorw %ax, %ax
        movw %ax, %es
        movl %es:0x60 * 4, %eax
        movl %eax, packet_vector
        cmpw $0, %fs:34(%bx)            // (no instruction below changes the flags)
        movl %fs:8(%bx), %ecx
        movl %fs:12(%bx), %edx
        movl %fs:16(%bx), %esi
        movl %fs:20(%bx), %edi
        movl %fs:24(%bx), %ebp
        movw %fs:30(%bx), %es
        movl %fs:0(%bx), %eax
        pushw %fs:28(%bx)
        movl %fs:4(%bx), %ebx
        popw %ds
        jne 1f
        int $0x60
        jmp 2f
1:      pushfw
        cli
        lcallw *%cs:packet_vector
2:      pushfw
        pushw %ds
        pushw %es
        pushal
        movw %sp, %bp
        lfsw 38(%bp), %bx               // the block again
        movl 28(%bp), %eax
        movl %eax, %fs:0(%bx)
        movl 16(%bp), %eax
        movl %eax, %fs:4(%bx)
        movl 24(%bp), %eax
        movl %eax, %fs:8(%bx)
        movl 20(%bp), %eax
        movl %eax, %fs:12(%bx)
        movl 4(%bp), %eax
        movl %eax, %fs:16(%bx)
        movl 0(%bp), %eax
        movl %eax, %fs:20(%bx)
        movl 8(%bp), %eax
        movl %eax, %fs:24(%bx)
        movw 34(%bp), %ax
        movw %ax, %fs:28(%bx)
        movw 32(%bp), %ax
        movw %ax, %fs:30(%bx)
        movw 36(%bp), %ax
        movw %ax, %fs:32(%bx)
        addw $42, %sp
        popw %gs
        popw %fs
        popw %es
        popw %ds
        popal
        retl

        .data
        .balign 4
packet_vector:
        .long 0
