// HwIsr, the entry of the controller's interrupt line.
//
// Claims the controller with isr_busy (one exchange, so that a nested entry cannot claim it
// too) and switches to the private stack. There it reads the interrupt status; when none of
// the enabled causes is pending, or the controller was already claimed, the interrupt is
// passed on to the line's previous handler from the interrupted stack. Otherwise it masks and
// acknowledges the causes, runs ServiceInterrupt, unmasks them and sends the end-of-interrupt.
//
// The four register accesses of this fixed path are made here rather than through
// ReadReg32/WriteReg32: the interrupted context is already saved whole, so each costs only the
// two PCI BIOS calls. Interrupts stay disabled around them (the window is one shared pair).
#include "api/stack_switch.inc"
#include "q7_offsets.h"

        .equ PIC_EOI, 0x20              // non-specific end-of-interrupt

// DX := the mask port of the 8259 that serves the line, AL := its mask, AH := the line's bit.
.macro READ_LINE_MASK
        movw $0x21, %dx
        cmpb $8, %cs:driver_state + ISR_STATE_IRQ
        jb 9f
        movb $0xA1, %dl
9:      inb %dx, %al
        movb %cs:irq_mask_bit, %ah
        notb %ah
.endm

// One controller register through the configuration window. Nothing but SS:SP is live here
// (every register the interrupted code or compiled code needs is saved or reloaded), so the
// PCI BIOS may change any register. ECX := value (ANDed with `and` when given) for a write;
// for a read, ECX holds the register afterwards. Variables are reached through CS, which the
// BIOS cannot change.
.macro WINDOW function, register, value, and
        movw $ISR_PCI_WRITE_DWORD, %ax
        movw %cs:driver_state + ISR_STATE_PCI_LOCATION, %bx
        movw $ISR_CFG_WINDOW_ADDR, %di
        movl $\register, %ecx
        int $0x1a
        movw $\function, %ax
        movw %cs:driver_state + ISR_STATE_PCI_LOCATION, %bx
        movw $ISR_CFG_WINDOW_DATA, %di
  .ifnb \value
        movl \value, %ecx
  .endif
  .ifnb \and
        andl $\and, %ecx
  .endif
        int $0x1a
.endm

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
        movb $1, %al
        xchgb %al, isr_busy
        testb %al, %al
        jnz busy                        // the invocation or sequence that set it will clear it
        ENTER_DRIVER_STACK no_room
        WINDOW ISR_PCI_READ_DWORD, ISR_REG_INT_STATUS
        movl %ecx, %cs:isr_status
        testl $ISR_INT_MASK_NORMAL, %ecx
        jz not_ours
        WINDOW ISR_PCI_WRITE_DWORD, ISR_REG_INT_MASK, $0
        WINDOW ISR_PCI_WRITE_DWORD, ISR_REG_INT_STATUS, %cs:isr_status, ISR_INT_CLEAR_CAUSES
        LOAD_DATA_SEGMENTS
        cld
        movl isr_status, %eax
        calll ServiceInterrupt
        cli                             // a receiver may have enabled interrupts
        WINDOW ISR_PCI_WRITE_DWORD, ISR_REG_INT_MASK, $ISR_INT_MASK_NORMAL
        xorb %al, %al
        xchgb %al, %cs:isr_busy
        LEAVE_DRIVER_STACK
send_eoi:
        movb $PIC_EOI, %al
        cmpb $8, %cs:driver_state + ISR_STATE_IRQ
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

no_room:
        // Entered while the private stack has no block left (calls nested deep): not serviced
        // now. The line stays closed until the packet call that holds the last block returns
        // (ReopenDeferredLine), since the controller may be what holds it.
        movb $0, isr_busy
        jmp close_line

busy:
        cmpb $ISR_BUSY_BOARD, %al
        jne pass_on                     // inside our own service the controller is masked
        // A board sequence has the controller, which may be what holds the line: closed until
        // the sequence ends (ReleaseController), or every pass-on would bring it straight back.
close_line:
        movb $ISR_LINE_DEFERRED, %cs:line_deferred
        READ_LINE_MASK
        orb %ah, %al
        outb %al, %dx
        jmp pass_on

not_ours:
        xorb %al, %al
        xchgb %al, %cs:isr_busy
        LEAVE_DRIVER_STACK
pass_on:
        cmpl $0, %cs:driver_state + ISR_STATE_OLD_IRQ_VECTOR
        je send_eoi                     // nobody else would send it: the 8259 would stay blocked
        // Called as the processor calls a handler: interrupts disabled, and they stay so until
        // our own IRET. With them enabled, a device that holds the shared line asserted (its
        // handler not yet in the chain, or one that only ends the interrupt) re-enters here
        // after every end-of-interrupt, each time deeper on the interrupted stack, until it
        // overflows.
        pushfw
        lcallw *%cs:driver_state + ISR_STATE_OLD_IRQ_VECTOR
        cli
        cmpb $0, %cs:line_deferred
        jne restore                     // closed on purpose (see close_line)
        // A previous handler that did not know the interrupt may have masked the line (as
        // default handlers do); the controller's interrupts must not stay off.
        READ_LINE_MASK
        testb %ah, %al
        jz restore
        andb %cs:irq_mask_bit, %al
        outb %al, %dx
        jmp restore
