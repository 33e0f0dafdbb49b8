// Entry and exit shapes for the re-entry tests. Each hands its work to a routine of the test
// (a far pointer that the test writes into the routine's slot) and differs from the others
// only in how it is entered and left.
  .code16
  .text
  .globl irq_handler, irq_body, int15_hook, int15_body, int15_next, iret_routine, iret_body
  .globl if_caller, unmask_irq1, int21_hook, int21_body, int21_next

// Another device's interrupt handler (on the master 8259): the test's routine, then the end of
// interrupt and IRET.
irq_handler:
  lcall *%cs:irq_body
  push %ax
  mov $0x20, %al
  out %al, $0x20
  pop %ax
  iret
irq_body: .long 0

// In front of the BIOS's INT 15h: the test's routine sees each wait (AH = 86h) before the
// BIOS waits.
int15_hook:
  cmp $0x86, %ah
  jne 1f
  lcall *%cs:int15_body
1:ljmp *%cs:int15_next
int15_body: .long 0
int15_next: .long 0

// A receiver or upcall that returns with IRET.
iret_routine:
  lcall *%cs:iret_body
  iret
iret_body: .long 0

// A caller that keeps interrupts enabled: PUSHF and a far call to the handler of INT 60h.
if_caller:
  pushw $0
  popw %fs
  pushfw
  lcallw *%fs:0x60 * 4
  lret

// Opens IRQ 1 in the master 8259.
unmask_irq1:
  in $0x21, %al
  and $0xFD, %al
  out %al, $0x21
  lret

// In front of DOS's INT 21h, as DOS itself works: the test's routine first, then DOS on a stack
// of its own with interrupts enabled; the carry DOS answers with goes back in the caller's
// FLAGS.
int21_hook:
  lcall *%cs:int21_body
  mov %ss, %cs:caller_ss
  mov %sp, %cs:caller_sp
  push %cs
  pop %ss
  mov $own_stack_top, %sp
  sti
  pushf
  lcall *%cs:int21_next
  cli
  pushf
  popw %cs:answer_flags
  mov %cs:caller_ss, %ss
  mov %cs:caller_sp, %sp
  push %bp
  mov %sp, %bp
  andw $0xFFFE, 6(%bp)
  push %ax
  movw %cs:answer_flags, %ax
  and $1, %ax
  orw %ax, 6(%bp)
  pop %ax
  pop %bp
  iret
int21_body: .long 0
int21_next: .long 0
caller_ss: .word 0
caller_sp: .word 0
answer_flags: .word 0
  .space 512
own_stack_top:
