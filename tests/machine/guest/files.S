// files.com: creates OUT.TXT on drive C:, writes, reads it back, seeks, and checks a missing file.
// Exit code: the file's size, or 0xE0 + the step that failed.
  .code16
  .text
  .globl _start
_start:
  mov $0x3C00, %ax
  xor %cx, %cx
  mov $name, %dx
  int $0x21
  mov $0xE1, %bl
  jc fail
  mov %ax, %bx
  mov $0x40, %ah
  mov $5, %cx
  mov $text, %dx
  int $0x21
  mov $0xE2, %bl
  jc fail
  mov $0x3E, %ah
  int $0x21
  mov $0x3D00, %ax
  mov $name, %dx
  int $0x21
  mov $0xE3, %bl
  jc fail
  mov %ax, %bx
  mov $0x3F, %ah
  mov $64, %cx
  mov $buffer, %dx
  int $0x21
  mov %ax, %si
  mov $0x4202, %ax
  xor %cx, %cx
  xor %dx, %dx
  int $0x21
  mov %ax, %di
  mov $0x3E, %ah
  int $0x21
  mov $0x40, %ah
  mov $1, %bx
  mov %si, %cx
  mov $buffer, %dx
  int $0x21
  mov $0x3D00, %ax
  mov $missing, %dx
  int $0x21
  mov $0xE4, %bl
  jnc fail
  cmp $2, %ax
  jne fail
  mov %di, %ax
  mov $0x4C, %ah
  int $0x21
fail:
  mov %bl, %al
  mov $0x4C, %ah
  int $0x21
name: .asciz "out.txt"
text: .ascii "data\n"
missing: .asciz "C:\\NOTHERE.TXT"
buffer: .fill 64, 1, 0
