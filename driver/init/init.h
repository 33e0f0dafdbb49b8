// Start-up, installation and removal: the main sequence, the command line, the controller
// search, the hardware resources and permanent address, the interrupt-number check and the
// removal of an installed copy.
#pragma once

#include "rt/far.h"
#include "rt/runtime.h"

namespace init {

// ---- Start-up and residency (main.cpp, transient) -----------------------------------------

// The program's main routine (crt0 calls it through add_dos_program's MAIN).
extern "C" int DriverMain(int argc, char** argv);
uint8_t SetupDriver(int argc, char** argv);
// Paragraphs from the PSP through the byte at `offset` of the data segment.
uint16_t ResidentParagraphs(uint16_t offset);

// ---- Command line (options.cpp, transient) ------------------------------------------------

uint8_t ParseOptions(int argc, char** argv);  // always 0: errors end the program
void PrintUsage();
uint8_t HexDigitValue(char c);                // 0-15, or 0xFF

// ---- Controller search (discovery.cpp, transient) -----------------------------------------

uint8_t FindController();                     // 0, or 0xFF

// ---- Hardware resources and permanent address (resources.cpp, resident: bring-up) --------

uint8_t GetHwRes();                           // 0, or 0xFF
uint8_t ReadPermanentAddress();               // always 0
uint8_t ReadFlashDword(uint32_t address, uint32_t* out);  // 1, or 0 on time-out (nothing stored)
uint8_t ProbeEeprom();                        // 0 EEPROM, 1 none, 10 PCI failure
uint32_t GetBiosTicks();

// ---- Interrupt-number check and removal (uninstall.cpp, transient) ------------------------

constexpr uint8_t INTNO_HAS_DRIVER = 0;
constexpr uint8_t INTNO_IN_USE = 1;
constexpr uint8_t INTNO_FREE = 2;
constexpr uint8_t INTNO_OUT_OF_RANGE = 3;

uint8_t CheckPacketIntNo(uint8_t n);          // 0, or 0xFF
// 0, or 0xFF (said why) when a resident copy drives the controller at `location` already.
uint8_t CheckControllerFree(uint16_t location);
uint8_t UninstallDriver(uint8_t n);
uint8_t FindInstalledDriver(uint8_t n);       // an INTNO_ code
uint8_t TerminateInstalledDriver(FarPtr entry);
void PrintTerminateResult(uint8_t code);
// The removal's receiver: far-called, answers every frame with a null buffer (ES:DI = 0:0).
extern "C" void DiscardReceiver();

}  // namespace init
