// HwIsr, the entry of the controller's interrupt line.
//
// Claims the controller with isr_busy (one exchange, so that a nested entry cannot claim it
// too), then runs HwIsrService on the private stack; a nested entry, or an interrupt that
// HwIsrService finds is not the controller's, is passed on to the line's previous handler
// from the interrupted stack, without compiled code.
#include "api/stack_switch.inc"
#include "hw/isr_layout.h"

        .equ PIC_EOI, 0x20              // non-specific end-of-interrupt

        .code16
        .text
        .globl HwIsr
HwIsr:
        cli
        pushal
        pushw %ds
        pushw %es
        pushw %fs
        pushw %gs
        LOAD_DATA_SEGMENTS
        cld
        movb $1, %al
        xchgb %al, isr_busy
        testb %al, %al
        jnz pass_on                     // busy: the invocation that set it will clear it
        ENTER_DRIVER_STACK
        calll HwIsrService              // AL = 0: not the controller's, isr_busy released
        LEAVE_DRIVER_STACK
        testb %al, %al
        jz pass_on
send_eoi:
        movb $PIC_EOI, %al
        cmpb $8, driver_state + ISR_STATE_IRQ
        jb 1f
        outb %al, $0xA0                 // the slave first, then the master it cascades into
1:      outb %al, $0x20
restore:
        popw %gs
        popw %fs
        popw %es
        popw %ds
        popal
        iret

pass_on:
        cmpl $0, driver_state + ISR_STATE_OLD_IRQ_VECTOR
        je send_eoi                     // nobody else would send it: the 8259 would stay blocked
        sti
        pushfw                          // as an interrupt would
        lcallw *driver_state + ISR_STATE_OLD_IRQ_VECTOR
        cli
        LOAD_DATA_SEGMENTS
        // A previous handler that did not know the interrupt may have masked the line (as
        // default handlers do); the controller's interrupts must not stay off.
        movw $0x21, %dx
        cmpb $8, driver_state + ISR_STATE_IRQ
        jb 2f
        movb $0xA1, %dl
2:      inb %dx, %al
        movb %cs:irq_mask_bit, %ah
        notb %ah
        testb %ah, %al
        jz restore
        andb %cs:irq_mask_bit, %al
        outb %al, %dx
        jmp restore
