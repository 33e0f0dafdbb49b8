// Routines for the tests of interrupts at instruction boundaries: straight-line code, a REP
// string instruction, and an IRQ 3 handler that records what it interrupted.
  .code16
  .text
  .globl count_up, rep_fill, unmask_irq3, irq3_handler, slow_handler, delivering_handler
  .globl seen_ax, seen_cx, seen_count
// AX += 10, one instruction at a time.
count_up:
  inc %ax
  inc %ax
  inc %ax
  inc %ax
  inc %ax
  inc %ax
  inc %ax
  inc %ax
  inc %ax
  inc %ax
  lret
// CX bytes of AL at ES:DI.
rep_fill:
  cld
  rep stosb
  lret
unmask_irq3:
  in $0x21, %al
  and $0xF7, %al
  out %al, $0x21
  lret
irq3_handler:
  mov %ax, %cs:seen_ax
  mov %cx, %cs:seen_cx
  incw %cs:seen_count
  push %ax
  mov $0x20, %al
  out %al, $0x20
  pop %ax
  iret
// The same after a loop of 1,000 iterations: it outlasts a short advance().
slow_handler:
  push %cx
  mov $1000, %cx
1:loop 1b
  pop %cx
  jmp irq3_handler
// A handler that has the packet driver at INT 60h deliver a frame of 16 bytes (pdsmock's
// function 20h), as a network interrupt would.
delivering_handler:
  pushal
  push %ds
  push %es
  mov $0x2000, %ax
  mov $16, %cx
  mov $0x0010, %bx
  int $0x60
  pop %es
  pop %ds
  popal
  jmp irq3_handler
seen_ax: .word 0
seen_cx: .word 0
seen_count: .word 0
