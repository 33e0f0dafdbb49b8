// Guest routines for the CPU-loop tests, assembled at origin 0 and far-called by the tests.
  .code16
  .text

// AX += CX, one INC per LOOP iteration.
  .globl count_loop
count_loop:
  inc %ax
  loop count_loop
  lret

// Fills CX bytes at ES:DI with AL.
  .globl rep_fill
rep_fill:
  cld
  rep stosb
  lret

// Counts PROGRESS up 100 times with interrupts disabled, then 100 times with them enabled.
// With BL=1 the IRQ 3 line is unmasked only between the two halves.
  .globl if_window
if_window:
  cli
  mov $100, %cx
1:
  incw %cs:progress
  loop 1b
  cmp $1, %bl
  jne 2f
  in $0x21, %al
  and $0xF7, %al
  out %al, $0x21
2:
  sti
  mov $100, %cx
3:
  incw %cs:progress
  loop 3b
  lret

// IRQ 3: records PROGRESS when it first runs, sends EOI.
  .globl irq3_handler
irq3_handler:
  push %ax
  cmpw $0xFFFF, %cs:seen
  jne 1f
  mov %cs:progress, %ax
  mov %ax, %cs:seen
1:
  mov $0x20, %al
  out %al, $0x20
  pop %ax
  iret

  .globl progress
progress: .word 0
  .globl seen
seen: .word 0xFFFF

// INT 10h hook that counts and chains to the previous handler with a far jump.
  .globl hook10
hook10:
  incw %cs:hook10_count
  ljmp *%cs:hook10_old
  .globl hook10_count
hook10_count: .word 0
  .globl hook10_old
hook10_old: .long 0

// INT 16h hook that chains with PUSHF / CALL FAR and returns the flags the BIOS left.
  .globl hook16
hook16:
  incw %cs:hook16_count
  pushf
  lcall *%cs:hook16_old
  lret $2
  .globl hook16_count
hook16_count: .word 0
  .globl hook16_old
hook16_old: .long 0

// IN AL, AX and EAX from port DX into BL, CX and ESI.
  .globl read_ports
read_ports:
  inb %dx, %al
  mov %al, %bl
  inw %dx, %ax
  mov %ax, %cx
  inl %dx, %eax
  mov %eax, %esi
  lret

// Divides by zero.
  .globl divide_by_zero
divide_by_zero:
  xor %bl, %bl
  div %bl
  lret

// Runs smc_body, rewrites its first two NOPs into one XOR, runs it again.
  .globl smc_run
smc_run:
  call smc_body
  movw $0xC031, %cs:smc_body
  call smc_body
  lret
smc_body:
  nop
  nop
  nop
  ret

// Turns the DEC right after it into an INC (48h -> 40h): one block that changes itself.
  .globl smc_ahead
smc_ahead:
  movb $0x40, %cs:1f
1:
  dec %ax
  lret

// Halts with interrupts disabled.
  .globl halt_forever
halt_forever:
  cli
  hlt
  lret

// Far calls to routines that end in RETF, RETF 2 and a 32-bit RETF; AX counts them.
  .globl far_returns
far_returns:
  lcall *%cs:target_plain
  push $0x1234
  lcall *%cs:target_pop
  lcalll *%cs:target_wide
  lret
far_plain:
  inc %ax
  lret
far_pop:
  inc %ax
  lret $2
far_wide:
  inc %ax
  lretl
  .globl target_plain
target_plain: .word far_plain, 0
  .globl target_pop
target_pop: .word far_pop, 0
  .globl target_wide
target_wide: .long far_wide
  .word 0

// Stores CX words to ES:DI one at a time (a data loop).
  .globl store_loop
store_loop:
  mov %ax, %es:(%di)
  add $2, %di
  loop store_loop
  lret
