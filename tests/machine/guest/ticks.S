// ticks.com: hooks INT 8 (chaining to the BIOS's handler) and INT 1Ch, waits with HLT until the
// BIOS tick count at 0040:006C has moved on by 3, checks INT 1Ah against it and puts both
// vectors back. Exit code: ticks seen by INT 8 * 16 + ticks seen by INT 1Ch, or 0xEE when
// INT 1Ah disagrees with 0040:006C.
  .code16
  .text
  .globl _start
_start:
  mov $0x3508, %ax
  int $0x21
  mov %bx, old8
  mov %es, old8 + 2
  mov $0x351C, %ax
  int $0x21
  mov %bx, old1c
  mov %es, old1c + 2
  mov $0x2508, %ax
  mov $int8, %dx
  int $0x21
  mov $0x251C, %ax
  mov $int1c, %dx
  int $0x21
  push $0x40
  pop %es
  cli
  mov %es:0x6C, %bx
  add $3, %bx
  movb $0, count8
  movb $0, count1c
wait:
  sti
  hlt
  cmp %es:0x6C, %bx
  jne wait
  mov $0, %ah
  int $0x1A
  mov $0xEE, %al
  cmp %bx, %dx
  jne done
  mov count8, %al
  shl $4, %al
  or count1c, %al
done:
  push %ax
  push %ds
  mov $0x2508, %ax
  lds old8, %dx
  int $0x21
  pop %ds
  push %ds
  mov $0x251C, %ax
  lds old1c, %dx
  int $0x21
  pop %ds
  pop %ax
  mov $0x4C, %ah
  int $0x21
int8:
  incb %cs:count8
  ljmp *%cs:old8
int1c:
  incb %cs:count1c
  iret
old8: .word 0, 0
old1c: .word 0, 0
count8: .byte 0
count1c: .byte 0
