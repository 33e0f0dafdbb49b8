// The small C library of the DOS programs: program exit, formatted output, strtol.
//
// exit, abort, printf and strtol are start-up code: they live in the transient part and must
// not be called once a program has stayed resident.
#pragma once

#include <stdint.h>

extern "C" {

[[noreturn]] void exit(int code);

// Writes "\r\nabnormal program termination\r\n" to standard error and exits with code 3.
[[noreturn]] void abort();

// Formatted output to standard output through DOS, which is in text mode: "\n" goes out as
// "\r\n". Conversions %s %c %d %u %x %X and %%, each with an optional '-' (left-justify) or
// '0' (zero-pad) flag, a decimal width and an 'l' size (int and long are both 32 bits here).
// Returns the number of characters formatted.
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The C library's strtol: white space (blank and 0x09-0x0D), a sign, for base 16 or 0 an
// optional 0x/0X prefix, then the digits up to the first non-digit. No digits: returns 0 with
// *end = s. Out of range: LONG_MAX or LONG_MIN.
long strtol(const char* s, char** end, int base);

// What GCC may call for block moves even in freestanding code.
void* memcpy(void* destination, const void* source, __SIZE_TYPE__ count);
void* memmove(void* destination, const void* source, __SIZE_TYPE__ count);
void* memset(void* destination, int value, __SIZE_TYPE__ count);
int memcmp(const void* first, const void* second, __SIZE_TYPE__ count);

}  // extern "C"

// The main routine that crt0 calls (add_dos_program's MAIN) receives argc and argv in
// registers (-mregparm=3), from this area of crt0's in the transient data.
struct MainArguments {
  int argc;
  char** argv;
};
static_assert(sizeof(MainArguments) == 8);


// The segment of the program's PSP: a .com program's own segment.
inline uint16_t ProgramSegment() {
  uint16_t segment;
  asm("movw %%cs, %0" : "=r"(segment));
  return segment;
}
