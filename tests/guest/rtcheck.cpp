// rtcheck: exercises the DOS run time and prints what it did, for the host test to compare.
//   rtcheck strtol        one line per case: index, value (8 hex digits), end offset
//   rtcheck printf        formatted lines
//   rtcheck args ...      argc, then each argv[i] in brackets
//   rtcheck exit N        exit(N)
//   rtcheck abort         abort()
#include "rt/runtime.h"
#include "strtol_cases.h"

namespace {

bool Equal(const char* a, const char* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

void PrintStrtol() {
  for (int i = 0; i < STRTOL_CASE_COUNT; ++i) {
    char* end = nullptr;
    long value = strtol(STRTOL_CASES[i].text, &end, STRTOL_CASES[i].base);
    printf("%d %08lx %d\n", i, (unsigned long)value, int(end - STRTOL_CASES[i].text));
  }
}

void PrintFormats() {
  printf("[%d|%d|%d|%d]\n", 0, -42, 2147483647, int(0x80000000u));
  printf("[%u|%u|%lu|%ld]\n", 0u, 4294967295u, 3000000000ul, -5l);
  printf("[%x|%X|%lx|%lX]\n", 0xabcu, 0xabcu, 0xdeadbeeful, 0xdeadbeeful);
  printf("[%02x|%04x|%02x|%8lx|%04X]\n", 5u, 0x1au, 0x123u, 0x1234ul, 0xbeefu);
  printf("[%5d|%-5d|%05d|%-4d|%1d]\n", 42, 42, -42, 42, 123);
  printf("[%s|%6s|%-6s|%c|%3c|%-3c]\n", "q7", "ab", "ab", 'x', 'y', 'z');
  printf("ver%d.%d.%d.%d\n", 1, 2, 613, 10);
  printf("%02x:%02x:%02x\n", 0u, 0x0bu, 255u);
  int count = printf("[%c]\n", 0);
  printf("%d\n", count);
  // Longer than the output buffer.
  printf("%s%s%s%s%s\n", "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef",
         "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef", "!");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && Equal(argv[1], "strtol")) {
    PrintStrtol();
  } else if (argc >= 2 && Equal(argv[1], "printf")) {
    PrintFormats();
  } else if (argc >= 2 && Equal(argv[1], "args")) {
    printf("%d\n", argc);
    for (int i = 0; i < argc; ++i)
      printf("[%s]\n", argv[i]);
    printf("%s\n", argv[argc] == nullptr ? "null" : "not null");
  } else if (argc >= 3 && Equal(argv[1], "exit")) {
    exit(int(strtol(argv[2], nullptr, 10)));
  } else if (argc >= 2 && Equal(argv[1], "abort")) {
    abort();
  } else {
    printf("usage: rtcheck strtol|printf|args|exit N|abort\n");
    return 1;
  }
  return 0;
}
