// lacks.com: calls a DOS function (lock a file region) and a software interrupt with no handler (EMS status),
// which the machine lacks. Exit code 0 when both came back with carry set, 1 otherwise.
  .code16
  .text
  .globl _start
_start:
  mov $0x5C00, %ax
  mov $name, %dx
  int $0x21
  jnc bad
  mov $0x40, %ah
  int $0x67
  jnc bad
  mov $0x4C00, %ax
  int $0x21
bad:
  mov $0x4C01, %ax
  int $0x21
name: .asciz "C:\\OTHER.EXE"
