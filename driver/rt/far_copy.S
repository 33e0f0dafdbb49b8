// FarCopy, and the string move at its core that the receiver upcall shares (api/upcall.S).
//
// Offsets wrap inside their segments as in any real-mode program: a range that wraps is moved
// a byte at a time, since a word or dword access across offset 0xFFFF faults on a processor.
        .code16
        .text

// FarCopy (destination, source: far pointers, offset low; count), -mregparm=3: EAX, EDX, CX.
        .globl FarCopy
FarCopy:
        pushl %esi
        pushl %edi
        movw %ax, %di
        movw %dx, %si
        shrl $16, %eax
        shrl $16, %edx
        pushw %ds
        movw %dx, %ds
        movw %ax, %es
        callw FarCopyStrings
        popw %ds
        pushw %ds
        popw %es
        popl %edi
        popl %esi
        retl

// CX bytes from DS:SI to ES:DI, upwards (DF clear): CX div 4 dwords, then a word if bit 1 of
// CX is set, then a byte if bit 0 is. Near calls; they change AX, CX, SI and DI.
//   FarCopyStrings: either string may wrap.
//   FarCopyToFar: the source lies in our own memory, which never wraps; CX > 0.
//   FarCopyFromFar: the destination lies in our own memory.
        .globl FarCopyStrings, FarCopyToFar, FarCopyFromFar
FarCopyStrings:
        jcxz 3f
        movw %cx, %ax                   // the last byte's offset past 0xFFFF: the range wraps
        decw %ax
        addw %si, %ax
        jc 2f
FarCopyToFar:
        movw %cx, %ax
        decw %ax
        addw %di, %ax
        jc 2f
1:      movw %cx, %ax
        shrw $2, %cx
        rep movsl
        testb $2, %al
        jz 4f
        movsw
4:      testb $1, %al
        jz 3f
        movsb
3:      retw
FarCopyFromFar:
        movw %cx, %ax
        decw %ax
        addw %si, %ax
        jnc 1b
2:      rep movsb                       // a byte at a time, wrapping inside the segment
        retw
