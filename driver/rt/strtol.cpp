// strtol with the C library's semantics, for 32-bit long.
#include "rt/runtime.h"

namespace {

constexpr unsigned long LONG_MAX_VALUE = 0x7FFFFFFFul;

bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The digit's value in any base up to 36; 36 or more for everything else.
unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9')
    return unsigned(c - '0');
  c = char(c | 0x20);
  if (c >= 'a' && c <= 'z')
    return unsigned(c - 'a' + 10);
  return 36;
}

}  // namespace

extern "C" long strtol(const char* s, char** end, int base) {
  const char* p = s;
  while (IsSpace(*p))
    ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    ++p;
  // "0x" is a prefix only when a hexadecimal digit follows; otherwise the "0" is the number.
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] | 0x20) == 'x' && DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }
  if (base < 2 || base > 36) {
    if (end)
      *end = const_cast<char*>(s);
    return 0;
  }

  unsigned long limit = negative ? LONG_MAX_VALUE + 1 : LONG_MAX_VALUE;
  unsigned long cutoff = limit / unsigned(base);
  unsigned cutoff_digit = unsigned(limit % unsigned(base));
  unsigned long value = 0;
  bool overflow = false;
  const char* digits = p;
  for (unsigned digit; (digit = DigitValue(*p)) < unsigned(base); ++p) {
    if (value > cutoff || (value == cutoff && digit > cutoff_digit))
      overflow = true;
    else
      value = value * unsigned(base) + digit;
  }
  if (p == digits) {
    if (end)
      *end = const_cast<char*>(s);
    return 0;
  }
  if (end)
    *end = const_cast<char*>(p);
  if (overflow)
    value = limit;
  return negative ? long(0ul - value) : long(value);
}
