// memcpy, memmove, memset, memcmp on the program's own segment.
#include "rt/runtime.h"

// Byte-at-a-time moves, fills and compares for compiled code; memcpy hands over to memmove, so
// overlapping ranges work in both.
extern "C" void* memcpy(void* destination, const void* source, __SIZE_TYPE__ count) {
  return memmove(destination, source, count);
}

extern "C" void* memmove(void* destination, const void* source, __SIZE_TYPE__ count) {
  // Volatile accesses keep the compiler from turning the loop into a call to memmove itself, which
  // would recurse without end.
  auto* d = static_cast<volatile uint8_t*>(destination);
  auto* s = static_cast<const volatile uint8_t*>(source);
  // The direction is chosen so that overlapped source bytes are read before they are overwritten.
  if (d < s) {
    for (__SIZE_TYPE__ i = 0; i < count; ++i)
      d[i] = s[i];
  } else {
    while (count--)
      d[count] = s[count];
  }
  return destination;
}

extern "C" void* memset(void* destination, int value, __SIZE_TYPE__ count) {
  auto* d = static_cast<volatile uint8_t*>(destination);
  for (__SIZE_TYPE__ i = 0; i < count; ++i)
    d[i] = uint8_t(value);
  return destination;
}

extern "C" int memcmp(const void* first, const void* second, __SIZE_TYPE__ count) {
  auto* a = static_cast<const volatile uint8_t*>(first);
  auto* b = static_cast<const volatile uint8_t*>(second);
  for (__SIZE_TYPE__ i = 0; i < count; ++i) {
    if (a[i] != b[i])
      return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}
