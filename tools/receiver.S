// pktping's entries from outside: the receiver that fills the receive ring, and the Ctrl-C
// handler. Both run with a foreign stack (and the receiver with a foreign DS), so they are
// assembly; both reach the program's data through CS, which is DS in the tiny model. And the
// clock that both the receiver and the program read, ReadMoment.
#include "receiver_layout.h"

        .code16
        .text

// RingReceiver, the Packet Driver Specification's receiver upcall (far call; it returns
// with a far return, which every packet driver accepts). Interrupts are off and the
// stack is the driver's. Keeps every register but ES:DI and the flags.
//   First call, AX = 0, CX = the frame's length: ES:DI = the slot at rx_head, or 0000:0000
//   (refused) when the ring is full or the frame is longer than a slot.
//   Second call, AX = 1, the frame is in that slot: its length and the moment it came are
//   recorded, then rx_head advances, which hands the frame to the main loop.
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
        imulw $RX_MOMENT_SIZE, %bx, %di
        addw $rx_moment, %di
        calll ReadMoment
        addw %bx, %bx
        movw %cx, rx_length(%bx)
        incw rx_head
3:      popw %bx
        popw %ds
        lretw

// ReadMoment (near call from compiled code or from here; DS:DI = a Moment): the BIOS tick
// count and how far counter 0 of the 8254 is into the tick under way, in input clocks (0 to
// 65535), taken together with interrupts off. The counter is latched with its status: in mode
// 3, as the BIOS sets it, the count goes down by two through each half of the period and OUT
// tells the halves apart; in mode 2 it goes down by one. A tick whose edge came before the latch
// but whose interrupt still waits in the 8259 is counted. Keeps every register.
        .globl ReadMoment
ReadMoment:
        pushfw
        cli
        pushw %ax
        pushw %bx
        pushw %dx
        pushw %es
        movb $0xC2, %al                 // read back the count and status of counter 0
        outb %al, $0x43
        inb $0x40, %al
        movb %al, %bl                   // status
        inb $0x40, %al
        movb %al, %dl
        inb $0x40, %al
        movb %al, %dh
        negw %dx                        // clocks since the count was loaded (0 for 65536)
        testb $0x02, %bl                // mode 3: both halves count down from the top
        jz 1f
        shrw $1, %dx
        testb $0x80, %bl                // OUT low: the second half
        jnz 1f
        orw $0x8000, %dx
1:      movw %dx, MOMENT_PHASE(%di)
        movb $0x0A, %al                 // the 8259's request register
        outb %al, $0x20
        inb $0x20, %al
        pushw $0x40
        popw %es
        movw %es:0x6C, %bx
        movw %bx, MOMENT_TICKS(%di)
        movw %es:0x6E, %bx
        movw %bx, MOMENT_TICKS + 2(%di)
        testb $0x01, %al                // a tick waits ...
        jz 2f
        cmpw $0x8000, %dx               // ... and the latch is early in its period: its tick
        jae 2f
        addl $1, MOMENT_TICKS(%di)
2:      popw %es
        popw %dx
        popw %bx
        popw %ax
        popfw
        retl

// BreakHandler, on INT 23h while pktping runs: IRET tells DOS to carry on.
        .globl BreakHandler
BreakHandler:
        movb $1, %cs:break_requested
        iret

        .bss
        .balign 2
        .globl rx_head, rx_tail, rx_refused, rx_length, rx_moment, rx_buffer, break_requested
rx_head:
        .skip 2
rx_tail:
        .skip 2
rx_refused:
        .skip 2
rx_length:
        .skip 2 * RX_SLOTS
rx_moment:
        .skip RX_MOMENT_SIZE * RX_SLOTS
rx_buffer:
        .skip RX_SLOTS * RX_SLOT_SIZE
break_requested:
        .skip 1

        // No executable stack: keeps the relocatable link of the transient part quiet.
        .section .note.GNU-stack, "", @progbits
