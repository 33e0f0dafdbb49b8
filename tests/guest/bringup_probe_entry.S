// Test build only: ProbeRegisterCall (EAX = far pointer to a ProbeRegisterBlock, EDX = a
// routine's offset) loads EAX-EBP, DS and ES from the block, records SS and SP, calls the
// routine and stores the registers and FLAGS it leaves in the block (bringup_probe.h).
        .code16
        .text
        .globl ProbeRegisterCall
ProbeRegisterCall:
        pushal
        pushw %ds
        pushw %es
        pushw %fs
        pushw %gs
        pushl %eax                      // the block, for the results
        movw %dx, routine
        movw %ax, %bx
        shrl $16, %eax
        movw %ax, %fs                   // FS:BX = the block
        movw %ss, %fs:34(%bx)
        movw %sp, %fs:36(%bx)           // as at the call instruction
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
        calll *%cs:routine
        pushfw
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
routine:
        .long 0
