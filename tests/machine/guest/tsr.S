// tsr.com: hooks INT 61h with a handler that returns AX=1234h and stays resident.
  .code16
  .text
  .globl _start
_start:
  mov $0x2561, %ax
  mov $handler, %dx
  int $0x21
  mov $0x09, %ah
  mov $message, %dx
  int $0x21
  mov $0x3100, %ax
  mov $((resident_end - _start + 0x100 + 15) >> 4), %dx
  int $0x21
  .globl handler
handler:
  mov $0x1234, %ax
  iret
  .globl resident_end
resident_end:
message: .ascii "resident\r\n$"
