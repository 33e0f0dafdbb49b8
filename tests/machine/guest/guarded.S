// guarded.com: a resident program whose INT 62h handler does what AH selects, for the write guard.
//   AH=1: AL to ES:[DI]          AH=2: PUSHAL/POPAL on the caller's stack
//   AH=3: a word to 0000:0200    AH=4: a word at ES:[EBX] with EBX=FFFFh (last byte past the segment)
//   AH=5: a byte read at ES:[EBX] with EBX=10000h
//   AH=6: a byte read at ES:[DI], then, in the same block, ES 64 KB higher and a byte read at
//         ES:0010h (inside that segment)
  .code16
  .text
  .globl _start
_start:
  mov $0x2562, %ax
  mov $handler, %dx
  int $0x21
  mov $0x3100, %ax
  mov $((resident_end - _start + 0x100 + 15) >> 4), %dx
  int $0x21

  .globl handler
handler:
  cmp $1, %ah
  jne 1f
  mov %al, %es:(%di)
  iret
1:
  cmp $2, %ah
  jne 2f
  pushal
  popal
  iret
2:
  cmp $3, %ah
  jne 3f
  push %ds
  push $0
  pop %ds
  movw $0x1234, 0x200
  pop %ds
  iret
3:
  cmp $4, %ah
  jne 4f
  mov $0xFFFF, %ebx
  mov %ax, %es:(%ebx)
  iret
4:
  cmp $5, %ah
  jne 5f
  mov $0x10000, %ebx
  mov %es:(%ebx), %al
  iret
5:
  cmp $6, %ah
  jne 6f
  mov %es:(%di), %al
  mov %es, %bx
  add $0x1000, %bx
  mov %bx, %es
  mov %es:0x10, %al
  jmp 6f                          // the block ends here, not at an IRET
6:
  iret
  .globl resident_end
resident_end:
