// Program entry: checks the segment, moves the transient part up, clears BSS and the stack,
// builds argc/argv and calls the main routine on the private stack, then exits with its result.
//
// Only the jump at _start is resident. The start-up code is the first thing of the transient
// part: its first stage runs where DOS loaded it (behind the resident data, so it is written
// without absolute addresses of its own), moves the part up to where it is linked, and jumps
// there for the rest.
        .code16
        .section .text.start, "ax"
        .globl _start
_start:
        jmp __transient_load_start      // start_loaded, as loaded

        .section .transient.text.start, "ax"
        .globl start_loaded, start_moved
start_loaded:
        cld
        // DOS gives a .com program its largest free block; PSP:0002 is the first paragraph
        // behind it. The image, its stack and DOS's initial stack need the whole segment.
        movw 2, %ax
        movw %cs, %bx
        subw %bx, %ax
        cmpw $0x1000, %ax
        jb no_memory

        // Destination above an overlapping source, so copy downwards. DOS's stack at the top
        // of the segment stays clear of both (the linker script checks the room), and so does
        // this code, which lies below the destination (checked there too).
        movw $__transient_load_size, %cx
        movw $__transient_load_last, %si
        movw $__transient_last, %di
        std
        rep movsb
        cld
        movw $start_moved, %ax          // where the part now is
        jmp *%ax

no_memory:
        movw $__transient_load_start + (no_memory_text - start_loaded), %dx
        movb $0x09, %ah
        int $0x21
        movw $0x4cff, %ax
        int $0x21

no_memory_text:
        .ascii "Not enough memory: this program needs a 64 KB segment.\r\n$"

start_moved:
        // Zero the resident BSS with the private stack (so that stack use can be measured
        // against zeros), then the transient BSS.
        xorw %ax, %ax
        movw $__bss_start, %di
        movw $__zeroed_size, %cx
        rep stosb
        movw $__transient_bss_start, %di
        movw $__transient_bss_size, %cx
        rep stosb

        // The private stack; the upper half of ESP is 0 from here on. The main routine gets
        // argc and argv in EAX and EDX from an area in the transient data: nothing of its
        // arguments takes the stack, whose deepest use at start-up counts in a block's size.
        movl $__resident_end, %esp
        movl $main_arguments, %eax
        calll RuntimeArguments
        movl main_arguments, %eax
        movl main_arguments + 4, %edx
        calll __program_main
        calll exit

        // MainArguments (rt/runtime.h), filled by RuntimeArguments; cleared above with the rest.
        .section .transient.bss, "aw", @nobits
        .balign 4
main_arguments:
        .space 8
