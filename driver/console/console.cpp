// Text output and key input through the BIOS, and diagnostic printers.
#include "console/console.h"

namespace console {

// Not implemented yet: nothing is printed and no key is read.
void BiosPutChar(char) {}
void BiosPutSpace() {}
void BiosPutCrLf() {}
void BiosPutString(FarPtr) {}
void BiosPutHexDigit(uint8_t) {}
void BiosPutHexByte(uint8_t) {}
void BiosPutHexWord(uint16_t) {}
void BiosPutHexDword(uint32_t) {}
void BiosPutSegOff(uint32_t) {}

uint16_t BiosReadKey() {
  return 0;
}

uint16_t BiosPeekKey() {
  return 0;
}

void WaitForKey() {}

extern "C" void DumpRegisters() {}

}  // namespace console
