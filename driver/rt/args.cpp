// argc and argv for the main routine: the words of the command tail, and the program's name.
#include "rt/far.h"
#include "rt/runtime.h"

namespace {

constexpr uint16_t PSP_ENVIRONMENT = 0x2C;
constexpr uint16_t PSP_TAIL_LENGTH = 0x80;
constexpr uint16_t PSP_TAIL = 0x81;
// The tail and the carriage return behind it fill the PSP up to offset 0xFF.
constexpr uint16_t TAIL_CAPACITY = 126;
// Words of the tail are at least two bytes apart.
constexpr unsigned MAX_ARGUMENTS = TAIL_CAPACITY / 2 + 1;
// A DOS environment is at most 32 KB.
constexpr uint16_t ENVIRONMENT_LIMIT = 0x8000;

char* argument_vector[MAX_ARGUMENTS + 2];
char program_name[9];  // 8.3 base name

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// DOS 3 and later put the program's path behind the environment strings (after their double
// NUL and a word that counts the strings that follow). argv[0] is its base name without the
// extension, in lower case, as a user would type it; empty when DOS gives no path.
void FindProgramName() {
  uint16_t environment = FarRead16(NearToFar(reinterpret_cast<void*>(PSP_ENVIRONMENT)));
  if (environment == 0)
    return;
  uint16_t i = 0;
  while (FarRead8(MakeFarPtr(environment, i)) != 0 || FarRead8(MakeFarPtr(environment, i + 1)) != 0) {
    if (++i >= ENVIRONMENT_LIMIT)
      return;
  }
  if (FarRead16(MakeFarPtr(environment, i + 2)) == 0)
    return;
  uint16_t path = i + 4, base = path;
  for (uint16_t j = path; j < ENVIRONMENT_LIMIT; ++j) {
    char c = char(FarRead8(MakeFarPtr(environment, j)));
    if (c == 0)
      break;
    if (c == '\\' || c == '/' || c == ':')
      base = j + 1;
  }
  for (unsigned n = 0; n < sizeof program_name - 1; ++n) {
    char c = char(FarRead8(MakeFarPtr(environment, base + n)));
    if (c == 0 || c == '.')
      break;
    program_name[n] = (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c;
  }
}

}  // namespace

// Called by crt0 with the argument area it reserved on the stack. The tail ends at its length
// byte or at the carriage return DOS puts behind it, and is split in place at blanks and tabs.
extern "C" void RuntimeArguments(MainArguments* area) {
  FindProgramName();
  int argc = 0;
  argument_vector[argc++] = program_name;
  char* tail = reinterpret_cast<char*>(PSP_TAIL);
  uint16_t end = *reinterpret_cast<volatile uint8_t*>(PSP_TAIL_LENGTH);
  if (end > TAIL_CAPACITY)
    end = TAIL_CAPACITY;
  for (uint16_t i = 0; i < end; ++i) {
    if (tail[i] == '\r')
      end = i;
  }
  tail[end] = 0;
  for (uint16_t i = 0; i < end;) {
    if (IsBlank(tail[i])) {
      tail[i++] = 0;
      continue;
    }
    argument_vector[argc++] = &tail[i];
    while (i < end && !IsBlank(tail[i]))
      ++i;
  }
  argument_vector[argc] = nullptr;
  area->argc = argc;
  area->argv = argument_vector;
}
