// The command line: options, packet interrupt number, slot number, station address.
#include "init/init.h"

namespace init {

// Not implemented yet: nothing is parsed and no usage text printed.
uint8_t ParseOptions(int, char**) {
  return 0;
}

void PrintUsage() {}

uint8_t HexDigitValue(char) {
  return 0xFF;
}

}  // namespace init
