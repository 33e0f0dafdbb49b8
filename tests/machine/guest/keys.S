// keys.com: prints "keys:", then for every key up to Esc writes its INT 16h code as a blank and
// four hexadecimal digits straight into video memory at the cursor, and moves the cursor on with
// INT 10h. Exit code 0 at Esc, 1 when the keys ran out before it.
  .code16
  .text
  .globl _start
_start:
  mov $0x09, %ah
  mov $prompt, %dx
  int $0x21
  push $0xB800
  pop %es
next:
  mov $0x01, %ah
  int $0x16
  jz out_of_keys
  mov $0x00, %ah
  int $0x16
  mov %ax, %si
  mov $0x03, %ah
  mov $0, %bh
  int $0x10
  mov %dh, %al
  mov $80, %cl
  mul %cl
  add %dl, %al
  adc $0, %ah
  shl $1, %ax
  mov %ax, %di
  push %dx
  mov $0x0720, %ax
  stosw
  mov $4, %cx
digit:
  rol $4, %si
  mov %si, %ax
  and $0x0F, %al
  add $'0', %al
  cmp $'9', %al
  jbe 1f
  add $7, %al
1:
  mov $0x07, %ah
  stosw
  loop digit
  pop %dx
  add $5, %dl
  mov $0x02, %ah
  int $0x10
  cmp $0x011B, %si
  jne next
  mov $0x4C00, %ax
  int $0x21
out_of_keys:
  mov $0x4C01, %ax
  int $0x21
prompt: .ascii "keys:$"
