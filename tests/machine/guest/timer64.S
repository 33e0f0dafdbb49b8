// timer64.com: speeds the timer up 64 times as DOS network tools do (control word 36h, divisor
// 0400h: 1,165 Hz), counts the ticks in its own INT 8 handler, which chains to the previous one
// on every 64th tick and sends the end-of-interrupt itself otherwise, waits one second by its own
// count (1,165 ticks), then puts the divisor and the vector back. Exit code: the BIOS ticks that
// passed meanwhile (18 when the BIOS saw its usual 18.2 Hz).
  .code16
  .text
  .globl _start
_start:
  mov $0x3508, %ax
  int $0x21
  mov %bx, old8
  mov %es, old8 + 2
  mov $0x2508, %ax
  mov $int8, %dx
  int $0x21
  push $0x40
  pop %es
  cli
  mov $0x36, %al
  out %al, $0x43
  mov $0x00, %al
  out %al, $0x40
  mov $0x04, %al
  out %al, $0x40
  movw $0, count
  mov %es:0x6C, %si
  sti
wait:
  hlt
  cmpw $1165, count
  jb wait
  cli
  mov %es:0x6C, %bx
  sub %si, %bx
  mov $0x36, %al
  out %al, $0x43
  xor %al, %al
  out %al, $0x40
  out %al, $0x40
  push %ds
  lds old8, %dx
  mov $0x2508, %ax
  int $0x21
  pop %ds
  sti
  mov %bl, %al
  mov $0x4C, %ah
  int $0x21

int8:
  push %ax
  incw %cs:count
  incb %cs:chain
  testb $63, %cs:chain
  jnz own
  pop %ax
  ljmp *%cs:old8
own:
  mov $0x20, %al
  out %al, $0x20
  pop %ax
  iret

old8: .word 0, 0
count: .word 0
chain: .byte 0
