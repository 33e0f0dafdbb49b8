// ReceiverUpcalls: the two receiver upcalls of one frame, with the copy between them.
//
// In: AX = the near address of the handle's receiver (a far pointer, read again for the second
// call, since the first may release or replace the handle), DX = the handle, CX = the frame's
// length, SI = the frame (in our segment). Out: AL = 1 when the frame was handed over, 0 when
// the receiver refused it (0000:0000 from the first call; no second call then).
//
// Called from ReceiveFrames only, at interrupt time on our stack, through an asm statement:
// the receivers may change every register but BP, SS and SP, so EBX, ECX, EDX, ESI, EDI and EBP
// come back changed (the values are kept here for the second call only); DS and ES come back
// as ours, DF clear and IF as it was. FS and GS carry nothing at interrupt time and are not
// kept.
#include "api/stack_switch.inc"

        .code16
        .text
        .globl ReceiverUpcalls
ReceiverUpcalls:
        pushfw
        pushl %esi                      // 10(%bp): the frame
        pushl %ecx                      // 6(%bp): its length
        pushl %edx                      // 2(%bp): the handle
        pushw %ax                       // 0(%bp): where the receiver's address is
        movw %sp, %bp                   // BP-relative addressing uses SS: ours throughout
        movw %dx, %bx                   // the first call: BX = handle, AX = 0, carry set
        xorw %ax, %ax
        stc
        pushw %ax                       // the marker
        pushfw                          // called as an interrupt would be
        movw (%bp), %di
        lcallw *%ss:(%di)
        // A far return leaves FLAGS and the marker, an interrupt return the marker only: SP
        // comes back from BP whichever it was.
        movw %bp, %sp
        movw %es, %ax
        orw %di, %ax
        jz 1f                           // 0000:0000: refused
        movw %cs:saved_ds, %ds          // the frame to the buffer at ES:DI, with DF
        cld                             // clear and interrupts disabled again, whatever
        cli                             // the receiver left
        movw 10(%bp), %si
        movw 6(%bp), %cx
        movw %di, %bx
        callw FarCopyToFar
        movw %bx, %si                   // the second call: DS:SI = the buffer, BX = handle,
        pushw %es                       // AX = 1, carry clear
        popw %ds
        movw 2(%bp), %bx
        movw 6(%bp), %cx
        movw (%bp), %di                 // the receiver, read again
        movw $1, %ax
        clc
        pushw %ax
        pushfw
        lcallw *%ss:(%di)
        movb $1, %al
2:      leaw 14(%bp), %sp               // the saves above, but FLAGS: SP as the receiver left it
        LOAD_DATA_SEGMENTS              // does not matter
        popfw                           // DF clear, IF as it was
        retl
1:      xorb %al, %al
        jmp 2b
