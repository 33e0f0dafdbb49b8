// exe.exe: an MZ program whose three relocations (an immediate segment, a far pointer in its
// data and a far jump) all land, with its own stack segment and an exit code.
  .code16
  .text
header:
  .ascii "MZ"
  .word (file_end - header) % 512       // bytes in the last page
  .word (file_end - header + 511) >> 9  // pages
  .word 3                               // relocations
  .word (image - header) >> 4           // header paragraphs
  .word 0x0010                          // extra paragraphs needed
  .word 0xFFFF                          // extra paragraphs wanted
  .word (stack_segment - image) >> 4    // SS, relative
  .word stack_top - stack_segment       // SP
  .word 0                               // checksum
  .word start - image                   // IP
  .word 0                               // CS, relative
  .word relocations - header
  .word 0                               // overlay
relocations:
  .word fixup + 1 - image, 0
  .word far_target + 2 - data, (data - image) >> 4
  .word jump + 3 - image, 0
  .balign 16
image:
start:
fixup:
  mov $((data - image) >> 4), %ax  // relocated into a segment number at load time
  mov %ax, %ds
  push %ds
  pop %es
  lcall *(far_target - data)
  mov $0x09, %ah
  mov $(message - data), %dx
  int $0x21
jump:
  ljmp $((far_code - image) >> 4), $(finish - far_code)
  .balign 16
far_code:
greet:
  mov $0x09, %ah
  mov $(far_message - data), %dx
  int $0x21
  lret
finish:
  mov $0x4C05, %ax
  int $0x21
  .balign 16
data:
far_target: .word greet - far_code, (far_code - image) >> 4
message: .ascii "exe ok\r\n$"
far_message: .ascii "far call ok\r\n$"
  .balign 16
stack_segment:
  .fill 256, 1, 0
stack_top:
file_end:
