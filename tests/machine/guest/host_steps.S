// Guest routines for the tests of the host's steps, assembled at origin 0 and far-called: each
// runs one REP string instruction, a LOOP onto itself or a loop that counts a word in memory,
// on the registers it is called with, then returns. The NOP puts the first iteration in a
// block of two, as in compiled code.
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

// A delay on a volatile counter in a stack slot, as a compiler makes it for size: the test and
// the count are blocks of their own. Counts from DX up to 2000.
  .globl count_up
count_up:
  pushl %edx
  movw %dx, 2(%esp)
  .globl count_up_test
count_up_test:
  movw 2(%esp), %ax
  cmpw $2000, %ax
  je 2f
  .globl count_up_count
count_up_count:
  movw 2(%esp), %ax
  incl %eax
  movw %ax, 2(%esp)
  jmp count_up_test
2:
  popl %edx
  lret

// The same as a compiler makes it for speed: test and count in one block that jumps to itself.
  .globl count_up_one
count_up_one:
  pushl %edx
  movw %dx, 2(%esp)
  movw 2(%esp), %ax
  cmpw $2000, %ax
  je 2f
  nop
1:
  movw 2(%esp), %ax
  incl %eax
  movw %ax, 2(%esp)
  movw 2(%esp), %ax
  cmpw $2000, %ax
  jne 1b
2:
  popl %edx
  lret

// The word at DS:BX counted down to 0.
  .globl count_down
count_down:
  nop
1:
  movw (%bx), %ax
  decw %ax
  movw %ax, (%bx)
  jne 1b
  lret

// IRQ 3: keeps CX, SI, DI, AX and the FLAGS as the interrupt found them, sends EOI.
  .globl irq3_record
irq3_record:
  mov %cx, %cs:seen
  mov %si, %cs:seen + 2
  mov %di, %cs:seen + 4
  mov %ax, %cs:seen + 6
  push %bp
  mov %sp, %bp
  push %ax
  mov 6(%bp), %ax
  mov %ax, %cs:seen + 8
  mov $0x20, %al
  out %al, $0x20
  pop %ax
  pop %bp
  iret
  .globl seen
seen: .word 0, 0, 0, 0, 0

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
