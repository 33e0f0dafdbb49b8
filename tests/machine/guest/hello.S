// hello.com: standard output, standard error, the BIOS teletype and an exit code.
  .code16
  .text
  .globl _start
_start:
  mov $0x09, %ah
  mov $message, %dx
  int $0x21
  mov $0x40, %ah
  mov $2, %bx
  mov $error_length, %cx
  mov $error, %dx
  int $0x21
  mov $0x0E21, %ax
  int $0x10
  mov $0x4C07, %ax
  int $0x21
message: .ascii "hello, world\r\n$"
error: .ascii "to stderr\r\n"
error_length = . - error
