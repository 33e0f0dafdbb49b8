// Guest routines for the tests of the host's steps, assembled at origin 0 and far-called: each
// runs one REP string instruction, or a LOOP onto itself, on the registers it is called with,
// then returns. The NOP puts the first iteration in a block of two, as in compiled code.
  .code16
  .text

  .globl movsb
movsb:
  nop
  rep movsb
  lret

// Entered at the instruction itself: its block is the instruction alone from the start.
  .globl movsb_entry
movsb_entry:
  rep movsb
  lret

  .globl movsw
movsw:
  nop
  rep movsw
  lret

  .globl movsd
movsd:
  nop
  rep movsl
  lret

  .globl movsb_fs
movsb_fs:
  nop
  rep movsb %fs:(%si), %es:(%di)
  lret

  .globl movsb_a32
movsb_a32:
  nop
  addr32 rep movsb
  lret

  .globl stosw
stosw:
  nop
  rep stosw
  lret

  .globl stosd_a32
stosd_a32:
  nop
  addr32 rep stosl
  lret

  .globl stosb
stosb:
  nop
  rep stosb
  lret

  .globl lodsb
lodsb:
  nop
  rep lodsb
  lret

  .globl cmpsb
cmpsb:
  nop
  repe cmpsb
  lret

  .globl cmpsw
cmpsw:
  nop
  repe cmpsw
  lret

  .globl scasb
scasb:
  nop
  repne scasb
  lret

// A delay: LOOP onto itself, CX times (ECX with the address-size prefix).
  .globl delay
delay:
  nop
1:
  loop 1b
  lret

  .globl delay_a32
delay_a32:
  nop
1:
  addr32 loop 1b
  lret

// IRQ 3: keeps CX, SI and DI as the interrupt found them, sends EOI.
  .globl irq3_record
irq3_record:
  mov %cx, %cs:seen
  mov %si, %cs:seen + 2
  mov %di, %cs:seen + 4
  push %ax
  mov $0x20, %al
  out %al, $0x20
  pop %ax
  iret
  .globl seen
seen: .word 0, 0, 0

// The master 8259's mask from AL.
  .globl set_mask
set_mask:
  out %al, $0x21
  lret

// Overwritten by a test after it has run once; the area after it is not code.
  .globl patch_target
patch_target:
  nop
  nop
  lret
  .globl patch_beside
patch_beside:
  .space 64
