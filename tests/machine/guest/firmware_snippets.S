// Guest routines for the firmware tests, assembled at origin 0 and far-called by the tests.
  .code16
  .text

// INT 1Ch hook: counts the timer ticks the ROM's INT 8 handler passes on.
  .globl tick_hook
tick_hook:
  incw %cs:ticks_seen
  iret
  .globl ticks_seen
ticks_seen: .word 0

// INT 15h AH=86h for CX:DX microseconds with interrupts disabled; BX = ticks seen during the
// wait, AX = ticks seen once interrupts are enabled again.
  .globl wait_if_clear
wait_if_clear:
  cli
  movw $0, %cs:ticks_seen
  mov $0x86, %ah
  int $0x15
  mov %cs:ticks_seen, %bx
  sti
  nop
  mov %cs:ticks_seen, %ax
  lret

// IRQ 3's handler that takes longer than a short wait: 2,000 iterations, then the end of
// interrupt.
  .globl slow_irq3
slow_irq3:
  push %ax
  push %cx
  mov $2000, %cx
1:loop 1b
  mov $0x20, %al
  out %al, $0x20
  pop %cx
  pop %ax
  iret

// An unsupported BIOS call from a known place.
  .globl call_int13
call_int13:
  mov $0x02, %ah
  int $0x13
  lret

// Sets the mask register given in DX to AL.
  .globl set_mask
set_mask:
  out %al, %dx
  lret
