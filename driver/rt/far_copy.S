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
// CX is set, then a byte if bit 0 is. A near call; changes AX, CX, DX, SI and DI.
        .globl FarCopyStrings
FarCopyStrings:
        jcxz 3f
        movw %cx, %ax                   // the last byte's offset past 0xFFFF: the range wraps
        decw %ax
        movw %ax, %dx
        addw %si, %ax
        jc 2f
        addw %di, %dx
        jc 2f
        movw %cx, %ax
        shrw $2, %cx
        rep movsl
        testb $2, %al
        jz 1f
        movsw
1:      testb $1, %al
        jz 3f
        movsb
3:      retw
2:      rep movsb
        retw
