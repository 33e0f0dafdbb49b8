// A packet-driver receiver as client programs write them, for the data-path tests. One copy is
// placed per receiver (at offset 0 of its own segment); the host sets its answer and options
// and reads its log, all CS-relative.
//
// Every call is logged; the first call (AX = 0) answers ES:DI = `answer`, which then moves on by
// `stride` bytes (so that each frame of a burst keeps its own buffer). Options: bit 0 leaves
// every register but BP, SS and SP scrambled (ES:DI the answer on the first call) and the
// direction flag set; bit 1 returns with IRET instead of RETF. A callback slot for the call
// (AX 0 or 1) that is armed issues one packet call (INT 60h) with its registers first, on the
// receiver's own stack, and keeps what came back.
        .code16
        .text
        .globl entry, answer, stride, options, call_count, log, callbacks
        .equ LOG_ENTRIES, 40
        .equ LOG_SIZE, 16               // ax bx cx si ds flags sp ss
        .equ CB_SIZE, 24                // armed ax bx cx dx si di ds es, then ax flags dx back
entry:
        pushfw                          // the flags the driver called with
        pushw %bp
        movw %sp, %bp
        pushw %di
        movw %cs:call_count, %di
        incw %cs:call_count
        cmpw $LOG_ENTRIES, %di
        jae 1f
        shlw $4, %di
        addw $log, %di
        movw %ax, %cs:0(%di)
        movw %bx, %cs:2(%di)
        movw %cx, %cs:4(%di)
        movw %si, %cs:6(%di)
        movw %ds, %cs:8(%di)
        pushw %ax
        movw 2(%bp), %ax
        movw %ax, %cs:10(%di)
        leaw 4(%bp), %ax                // SP at entry: the far return address on top
        movw %ax, %cs:12(%di)
        movw %ss, %cs:14(%di)
        popw %ax
1:      popw %di

        cmpw $1, %ax
        ja 2f
        call callback
2:      testw %ax, %ax
        jnz 3f
        lesw %cs:answer, %di
        pushw %di
        movw %cs:stride, %di
        addw %di, %cs:answer
        popw %di
3:      popw %bp
        popfw
        testb $1, %cs:options
        jz 4f
        movl $0xDEADBEEF, %ebx
        movl %ebx, %ecx
        movl %ebx, %edx
        movl %ebx, %esi
        movw $0xB800, %bx
        movw %bx, %ds
        movw %bx, %fs
        movw %bx, %gs
        testw %ax, %ax
        movl $0xDEADBEEF, %eax
        movl %eax, %ebx
        jz 5f                           // the first call keeps its answer in ES:DI
        movw %ax, %es
        movl %eax, %edi
5:      std
4:      testb $2, %cs:options
        jnz 6f
        lretw
6:      iret

// The armed slot of call AX: one packet call with its registers. Keeps AX and ES:DI.
callback:
        pushw %ax
        pushw %di
        pushw %es
        mulb %cs:cb_size_byte           // AX = AL * 24 (AH = 0 for calls 0 and 1)
        movw %ax, %di
        addw $callbacks, %di
        cmpw $0, %cs:0(%di)
        je 7f
        movw $0, %cs:0(%di)
        pushal
        pushw %ds
        pushw %di
        movw %cs:2(%di), %ax
        movw %cs:4(%di), %bx
        movw %cs:6(%di), %cx
        movw %cs:8(%di), %dx
        movw %cs:10(%di), %si
        movw %cs:14(%di), %ds
        movw %cs:16(%di), %es
        movw %cs:12(%di), %di
        int $0x60
        movw %sp, %bp                   // BP is saved by PUSHAL
        movw (%bp), %di
        movw %ax, %cs:18(%di)
        pushfw
        popw %cs:20(%di)
        movw %dx, %cs:22(%di)
        popw %di
        popw %ds
        popal
7:      popw %es
        popw %di
        popw %ax
        ret

cb_size_byte: .byte CB_SIZE
        .balign 2
answer:     .word 0, 0
stride:     .word 0
options:    .word 0
call_count: .word 0
log:        .space LOG_ENTRIES * LOG_SIZE
callbacks:  .space 2 * CB_SIZE
