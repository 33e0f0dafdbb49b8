// The values that assembly takes from C++ records and constants, for add_asm_offsets
// (cmake/dos.cmake): a routine of the program's offsets source names each with ASM_OFFSET, and
// the build turns them into `#define NAME VALUE` in a header that the assembly includes.
#pragma once

#define ASM_OFFSET(name, value) \
  asm volatile("\n#ASM_OFFSET " #name " %c0" : : "i"(static_cast<long long>(value)))
