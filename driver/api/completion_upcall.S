// CallCompletionUpcall: the far call of as_send_pkt's completion upcall, on the caller's stack.
//
// In (-mregparm=3): EAX = the upcall (offset, segment), EDX = the frame's far address for
// ES:DI, CX = the caller's SP at the call (the bottom of its ApiFrame); GS = the caller's
// stack segment (the call's frame segment). The upcall gets AX = 0 and may change every
// register but BP, SS and SP.
//
// The upcall runs below the caller's ApiFrame on the caller's stack. The call's block of the
// private stack holds nothing below our SP meanwhile, so stack_free_top moves up to our SP for
// that time: a packet call made from inside the upcall takes its block from there. Our SS:ESP
// goes on the caller's stack and comes back from there, so the upcall may call as_send_pkt
// again.
//
// The upcall may return with interrupts enabled: they are disabled again at once, as for the
// rest of every packet call, so that an interrupt refused for want of stack (which closes the
// line, api/entry.inc) is only ever taken inside outside code, before the stub looks whether
// to open the line again.
#include "api/stack_switch.inc"

        .code16
        .text
        .globl CallCompletionUpcall
CallCompletionUpcall:
        // What compiled code relies on: the four registers and GS (the frame's segment); DS and
        // ES are reloaded afterwards and FS is scratch, so neither takes this block's room.
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        pushw %gs
        pushw stack_free_top
        movw %sp, stack_free_top
        movw %ss, %si
        movl %esp, %edi
        movw %gs, %bx
        movw %bx, %ss                   // holds interrupts off for the next instruction
        movzwl %cx, %esp
        pushw %si                       // our SS:ESP, for the way back
        pushl %edi
        pushl %eax                      // the upcall, for the indirect far call
        movw %dx, %di
        shrl $16, %edx
        movw %dx, %es
        xorw %ax, %ax                   // status: queued
        movw %sp, %bp
        lcallw *%ss:(%bp)
        cli
        addw $4, %sp                    // the upcall kept SS:SP (not necessarily BP)
        lssl (%esp), %esp
        popw %ss:stack_free_top
        popw %gs
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        LOAD_DATA_SEGMENTS
        cld
        retl
