// strtol cases, compiled into the DOS program rtcheck and into the host test that checks what
// it printed.
#pragma once

#include <stdint.h>

struct StrtolCase {
  const char* text;
  int base;
  int32_t value;  // long is 32 bits in the DOS programs
  int end;        // offset of the end pointer in text
};

inline constexpr int32_t LONG_MAX_32 = 0x7FFFFFFF;
inline constexpr int32_t LONG_MIN_32 = -LONG_MAX_32 - 1;

inline constexpr StrtolCase STRTOL_CASES[] = {
    {"60", 16, 0x60, 2},
    {"0x60", 16, 0x60, 4},
    {"0X1a", 16, 0x1A, 4},
    {"+60", 16, 0x60, 3},
    {"160", 16, 0x160, 3},           // the caller keeps the low byte
    {"-d", 16, -13, 2},              // "60 -d": the slot reads as 0xF3
    {" \t\n\v\f\r7f", 16, 0x7F, 8},  // every white space character
    {"ffg", 16, 0xFF, 2},
    {"12:34", 16, 0x12, 2},
    {"zz", 16, 0, 0},                // no digits: 0, end at the start
    {"", 16, 0, 0},
    {"  -", 16, 0, 0},
    {"+ 5", 16, 0, 0},               // no blank between sign and digits
    {"0x", 16, 0, 1},                // "0x" without a hex digit: the "0" is the number
    {"0xg", 16, 0, 1},
    {"0x0x5", 16, 0, 3},
    {"-0x10", 16, -16, 5},
    {"7fffffff", 16, LONG_MAX_32, 8},
    {"80000000", 16, LONG_MAX_32, 8},  // out of range: clamped
    {"123456789abc", 16, LONG_MAX_32, 12},
    {"-80000000", 16, LONG_MIN_32, 9},
    {"-80000001", 16, LONG_MIN_32, 9},
    {"0777", 0, 0777, 4},            // base 0 takes the prefix's base
    {"0x1f", 0, 0x1F, 4},
    {"42", 0, 42, 2},
    {"1010", 2, 10, 4},
    {"z", 36, 35, 1},
    {"5", 1, 0, 0},                  // no such base
};
inline constexpr int STRTOL_CASE_COUNT = sizeof STRTOL_CASES / sizeof STRTOL_CASES[0];
