// FarCopy, FarFill and FarCompare: string instructions with 16-bit addressing.
#include "rt/far.h"

namespace {

// True when the count bytes from offset run past 0xFFFF (count > 0).
bool Wraps(uint16_t offset, uint16_t count) {
  return uint16_t(offset + count - 1) < offset;
}

}  // namespace

// One block, since it runs for every frame sent and received. The far pointers arrive whole
// (offset low, segment high); the segments are loaded first, which frees AX and DX for the
// wrap test and the count.
void FarCopy(FarPtr destination, FarPtr source, uint16_t count) {
  uint32_t eax = uint32_t(destination.segment) << 16 | destination.offset;
  uint32_t edx = uint32_t(source.segment) << 16 | source.offset;
  uint32_t esi, edi;
  asm volatile("jcxz 4f\n\t"
               "movw %%ax, %%di\n\t"
               "movw %%dx, %%si\n\t"
               "shrl $16, %%eax\n\t"
               "shrl $16, %%edx\n\t"
               "pushw %%ds\n\t"
               "movw %%dx, %%ds\n\t"
               "movw %%ax, %%es\n\t"
               "movw %%cx, %%ax\n\t"     // last byte's offset past 0xFFFF: wraps
               "decw %%ax\n\t"
               "movw %%ax, %%dx\n\t"
               "addw %%si, %%ax\n\t"
               "jc 2f\n\t"
               "addw %%di, %%dx\n\t"
               "jc 2f\n\t"
               "movw %%cx, %%ax\n\t"
               "shrw $2, %%cx\n\t"
               "rep movsl\n\t"
               "testb $2, %%al\n\t"
               "jz 1f\n\t"
               "movsw\n"
               "1:\ttestb $1, %%al\n\t"
               "jz 3f\n\t"
               "movsb\n\t"
               "jmp 3f\n"
               "2:\trep movsb\n"              // the byte path, wrapping inside the segments
               "3:\tpopw %%ds\n\t"
               "pushw %%ds\n\t"
               "popw %%es\n"
               "4:"
               : "+a"(eax), "+d"(edx), "+c"(count), "=&S"(esi), "=&D"(edi)
               :
               : "memory", "cc");
}

void FarFill(FarPtr destination, uint8_t value, uint16_t count) {
  if (count == 0)
    return;
  uint16_t di = destination.offset;
  if (Wraps(di, count)) {
    asm volatile("movw %w[dseg], %%es\n\t"
                 "rep stosb\n\t"
                 "pushw %%ds\n\t"
                 "popw %%es"
                 : "+D"(di), "+c"(count)
                 : "a"(value), [dseg] "r"(destination.segment)
                 : "memory");
    return;
  }
  uint16_t dwords = count >> 2;
  asm volatile("movw %w[dseg], %%es\n\t"
               "rep stosl\n\t"
               "testb $2, %b[n]\n\t"
               "jz 1f\n\t"
               "stosw\n"
               "1:\ttestb $1, %b[n]\n\t"
               "jz 2f\n\t"
               "stosb\n"
               "2:\tpushw %%ds\n\t"
               "popw %%es"
               : "+D"(di), "+c"(dwords)
               : "a"(value * 0x01010101u), [n] "q"(count), [dseg] "r"(destination.segment)
               : "memory");
}

uint16_t FarCompare(FarPtr first, FarPtr second, uint16_t count) {
  if (count == 0)
    return 0;
  // REPE CMPSB stops after the first differing pair or at the end; the difference of the last
  // pair compared is therefore 0 exactly when the strings are equal.
  uint16_t si = first.offset, di = second.offset;
  uint8_t difference;
  asm volatile("pushw %%ds\n\t"
               "movw %w[fseg], %%ds\n\t"
               "movw %w[sseg], %%es\n\t"
               "repe cmpsb\n\t"
               "movb %%es:-1(%%di), %[d]\n\t"
               "subb -1(%%si), %[d]\n\t"
               "popw %%ds\n\t"
               "pushw %%ds\n\t"
               "popw %%es"
               : "+S"(si), "+D"(di), "+c"(count), [d] "=&q"(difference)
               : [fseg] "r"(first.segment), [sseg] "r"(second.segment)
               : "memory", "cc");
  if (difference == 0)
    return 0;
  return (difference & 0x80) ? 0xFFFF : 1;
}
