// spawn: runs another program through EXEC as a C run time's spawn() does (its own block shrunk
// to its 64 KB first), then reports how it ended. Exit code: the child's, or 100 + the DOS
// error when it could not be run.
//   spawn PROGRAM.EXT [ARGUMENTS...]
#include "dosapp.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("usage: spawn PROGRAM.EXT [ARGUMENTS...]\n");
    return 99;
  }
  if (uint16_t error = app::Resize(0x1000)) {
    printf("spawn: cannot shrink its memory (error %u)\n", error);
    return 100 + error;
  }
  static char tail[128];
  uint8_t length = 0;
  for (int i = 2; i < argc && length < 125; ++i) {
    tail[1 + length++] = ' ';
    for (const char* a = argv[i]; *a && length < 126; ++a)
      tail[1 + length++] = *a;
  }
  tail[0] = char(length);
  tail[1 + length] = '\r';
  static uint8_t fcb[2][16];
  app::ExecBlock block = {};
  block.tail = NearToFar(tail);
  block.fcb1 = NearToFar(fcb[0]);
  block.fcb2 = NearToFar(fcb[1]);
  if (uint16_t error = app::Exec(argv[1], &block, 0)) {
    printf("spawn: cannot run %s (error %u)\n", argv[1], error);
    return 100 + error;
  }
  uint16_t code = app::ChildReturnCode();
  printf("spawn: %s ended%s with exit code %u\n", argv[1], code >> 8 == 3 ? " resident" : "", code & 0xFF);
  return code & 0xFF;
}
