// printf to standard output through DOS.
#include "rt/runtime.h"
#include "rt/services.h"

namespace {

constexpr uint16_t STANDARD_OUTPUT = 1;

// Output is gathered here and written with one DOS call per printf (or per full buffer).
char output[128];
uint16_t output_used;
int output_count;

void Flush() {
  if (output_used != 0)
    dos::Write(STANDARD_OUTPUT, output, output_used);
  output_used = 0;
}

void PutRaw(char c) {
  output[output_used++] = c;
  if (output_used == sizeof output)
    Flush();
}

void Put(char c) {
  if (c == '\n')
    PutRaw('\r');
  PutRaw(c);
  ++output_count;
}

void PutRepeated(char c, int times) {
  for (; times > 0; --times)
    Put(c);
}

struct Conversion {
  bool left;      // '-': pad on the right
  bool zero;      // '0': pad numbers with zeros after the sign
  int width;
};

// Writes text (with an optional sign before it) padded to the field width.
void PutField(const Conversion& conversion, char sign, const char* text, int length) {
  int pad = conversion.width - length - (sign ? 1 : 0);
  if (!conversion.left && !conversion.zero)
    PutRepeated(' ', pad);
  if (sign)
    Put(sign);
  if (!conversion.left && conversion.zero)
    PutRepeated('0', pad);
  for (int i = 0; i < length; ++i)
    Put(text[i]);
  if (conversion.left)
    PutRepeated(' ', pad);
}

// The digits of one number. Here rather than on the stack: printf runs on the driver's private
// stack at start-up, where every byte of the deepest use counts twice in the resident size.
char number_text[10];  // 4294967295

void PutNumber(const Conversion& conversion, uint32_t value, unsigned base, bool upper, char sign) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* text = number_text;
  constexpr int text_size = sizeof number_text;
  int length = 0;
  do {
    text[text_size - 1 - length++] = digits[value % base];
    value /= base;
  } while (value != 0);
  PutField(conversion, sign, text + text_size - length, length);
}

}  // namespace

extern "C" int printf(const char* format, ...) {
  __builtin_va_list args;
  __builtin_va_start(args, format);
  output_count = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      Put(*p);
      continue;
    }
    Conversion conversion{};
    for (;; ++p) {
      if (p[1] == '-')
        conversion.left = true;
      else if (p[1] == '0')
        conversion.zero = true;
      else
        break;
    }
    conversion.zero = conversion.zero && !conversion.left;
    while (p[1] >= '0' && p[1] <= '9')
      conversion.width = conversion.width * 10 + (*++p - '0');
    if (p[1] == 'l')
      ++p;  // long and int are the same size
    switch (*++p) {
      case 'd': {
        int32_t value = __builtin_va_arg(args, int32_t);
        uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
        PutNumber(conversion, magnitude, 10, false, value < 0 ? '-' : 0);
        break;
      }
      case 'u':
        PutNumber(conversion, __builtin_va_arg(args, uint32_t), 10, false, 0);
        break;
      case 'x':
      case 'X':
        PutNumber(conversion, __builtin_va_arg(args, uint32_t), 16, *p == 'X', 0);
        break;
      case 'c': {
        char c = char(__builtin_va_arg(args, int));
        conversion.zero = false;
        PutField(conversion, 0, &c, 1);
        break;
      }
      case 's': {
        const char* text = __builtin_va_arg(args, const char*);
        int length = 0;
        while (text[length])
          ++length;
        conversion.zero = false;
        PutField(conversion, 0, text, length);
        break;
      }
      case '%':
        Put('%');
        break;
      case '\0':
        --p;  // a lone '%' at the end: stop at the terminator
        break;
      default:  // unknown conversion: shown as written
        Put('%');
        Put(*p);
        break;
    }
  }
  __builtin_va_end(args);
  Flush();
  return output_count;
}
