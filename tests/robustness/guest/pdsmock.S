// pdsmock.com: a resident stand-in for a packet driver at INT 60h whose writes the tests choose, for the guard's knowledge of the packet interface.
//   AH=2  (access_type): keeps ES:DI as its receiver; AX = 0, carry clear
//   AH=4  (send_pkt): writes BL bytes of 0xA5 at DS:SI
//   AH=6  (get_address): writes BL bytes of 0xA5 at ES:DI
//   AH=20h: a delivery of CX bytes: first upcall (AX=0, BX=0, CX), BL bytes of 0xA5 written at
//           the ES:DI it answers, second upcall (AX=1, DS:SI = that buffer) unless BH is 1
//   AH=21h: one byte of 0xA5 at the buffer the last first upcall answered
//   AH=22h: points vector AL at its entry through DOS
//   others: write BL bytes of 0xA5 at ES:DI, which no such call hands over
  .code16
  .text
  .globl _start
_start:
  mov $0x2560, %ax
  mov $entry, %dx
  int $0x21
  mov $0x3100, %ax
  mov $((resident_end - _start + 0x100 + 15) >> 4), %dx
  int $0x21

  .globl entry
entry:
  jmp dispatch
  .ascii "PKT DRVR"
  .byte 0
dispatch:
  push %bp
  mov %sp, %bp
  andw $0xFFFE, 6(%bp)            // carry clear in the caller's flags
  cmp $2, %ah
  jne 1f
  mov %di, %cs:receiver
  mov %es, %cs:receiver + 2
  xor %ax, %ax
  jmp done
1:cmp $4, %ah
  jne 2f
  push %es
  push %di
  push %ds
  pop %es
  mov %si, %di
  call fill
  pop %di
  pop %es
  jmp done
2:cmp $6, %ah
  jne 3f
  call fill
  jmp done
3:cmp $0x20, %ah
  jne 4f
  push %bx
  xor %ax, %ax
  xor %bx, %bx
  stc
  push %ax                        // the marker
  pushf
  lcall *%cs:receiver
  pop %ax                         // FLAGS after a far return, the marker after an IRET
  test %ax, %ax
  jz 5f
  pop %ax
5:pop %bx
  mov %di, %cs:answer
  mov %es, %cs:answer + 2
  call fill
  cmp $1, %bh
  je done
  lds %cs:answer, %si
  mov $1, %ax
  xor %bx, %bx
  clc
  push %ax
  pushf
  lcall *%cs:receiver
  pop %ax
  cmp $1, %ax
  je done
  pop %ax
  jmp done
4:cmp $0x21, %ah
  jne 6f
  les %cs:answer, %di
  mov $1, %bl
  call fill
  jmp done
6:cmp $0x22, %ah
  je 7f
  call fill
  jmp done
7:  push %ds
  push %cs
  pop %ds
  mov $0x25, %ah
  mov $entry, %dx
  int $0x21
  pop %ds
done:
  pop %bp
  iret

// BL bytes of 0xA5 at ES:DI.
fill:
  push %cx
  push %di
  push %ax
  xor %cx, %cx
  mov %bl, %cl
  mov $0xA5, %al
  cld
  rep stosb
  pop %ax
  pop %di
  pop %cx
  ret

receiver: .word 0, 0
answer: .word 0, 0
  .globl resident_end
resident_end:
