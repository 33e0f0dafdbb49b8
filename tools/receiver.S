// pktping's entries from outside: the receiver that fills the receive ring, and the Ctrl-C
// handler. Both run with a foreign stack (and the receiver with a foreign DS), so they are
// assembly; both reach the program's data through CS, which is DS in the tiny model.
#include "receiver_layout.h"

        .code16
        .text

// RingReceiver, the Packet Driver Specification's receiver upcall (far call; it returns
// with a far return, which every packet driver accepts). Interrupts are off and the
// stack is the driver's. Keeps every register but ES:DI and the flags.
//   First call, AX = 0, CX = the frame's length: ES:DI = the slot at rx_head, or 0000:0000
//   (refused) when the ring is full or the frame is longer than a slot.
//   Second call, AX = 1, the frame is in that slot: its length is recorded, then rx_head
//   advances, which hands the frame to the main loop.
        .globl RingReceiver
RingReceiver:
        pushw %ds
        pushw %bx
        pushw %cs
        popw %ds
        movw rx_head, %bx
        testb %al, %al                  // AL alone, as receivers commonly test it
        jnz 2f
        movw %bx, %di
        subw rx_tail, %di
        cmpw $RX_SLOTS, %di
        jae 1f
        cmpw $RX_SLOT_SIZE, %cx
        ja 1f
        andw $RX_SLOTS - 1, %bx
        imulw $RX_SLOT_SIZE, %bx, %di
        addw $rx_buffer, %di
        pushw %ds
        popw %es
        jmp 3f
1:      incw rx_refused
        xorw %di, %di
        movw %di, %es
        jmp 3f
2:      andw $RX_SLOTS - 1, %bx
        addw %bx, %bx
        movw %cx, rx_length(%bx)
        incw rx_head
3:      popw %bx
        popw %ds
        lretw

// BreakHandler, on INT 23h while pktping runs: IRET tells DOS to carry on.
        .globl BreakHandler
BreakHandler:
        movb $1, %cs:break_requested
        iret

        .bss
        .balign 2
        .globl rx_head, rx_tail, rx_refused, rx_length, rx_buffer, break_requested
rx_head:
        .skip 2
rx_tail:
        .skip 2
rx_refused:
        .skip 2
rx_length:
        .skip 2 * RX_SLOTS
rx_buffer:
        .skip RX_SLOTS * RX_SLOT_SIZE
break_requested:
        .skip 1

        // No executable stack: keeps the relocatable link of the transient part quiet.
        .section .note.GNU-stack, "", @progbits
