// Text output through the BIOS (usable at start-up, in the packet interface and at interrupt
// time) and a few diagnostic printers that no path of the driver calls.
#pragma once

#include "rt/far.h"

namespace console {

void BiosPutChar(char c);
void BiosPutSpace();
void BiosPutCrLf();
void BiosPutString(FarPtr text);   // up to the zero byte
void BiosPutHexDigit(uint8_t value);
void BiosPutHexByte(uint8_t value);
void BiosPutHexWord(uint16_t value);
void BiosPutHexDword(uint32_t value);
void BiosPutSegOff(uint32_t value);  // segment in the high word
uint16_t BiosReadKey();
uint16_t BiosPeekKey();              // 0 when no key waits
void WaitForKey();
extern "C" void DumpRegisters();

}  // namespace console
