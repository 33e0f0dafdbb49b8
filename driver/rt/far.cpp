// FarFill and FarCompare: string instructions with 16-bit addressing (FarCopy: far_copy.S).
#include "rt/far.h"

namespace {

// True when the count bytes from offset run past 0xFFFF (count > 0).
bool Wraps(uint16_t offset, uint16_t count) {
  return uint16_t(offset + count - 1) < offset;
}

}  // namespace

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
