// Test build only: the numbers of the bring-up probes (bringup_probe.cpp), shared with the
// host tests.
#pragma once

#include <stdint.h>

enum BringupProbeNumber : uint8_t {
  PROBE_MDIO_READ = 0x60,     // AL register, DX word -> AL result, DX word
  PROBE_MDIO_WRITE = 0x61,    // AL register, DX data -> AL result
  PROBE_CHECK_LINK = 0x62,    // CX tries -> AL result
  PROBE_BOARD_STEP = 0x63,    // AL a PROBE_STEP_ -> AL result (0 for routines without one)
  PROBE_READ_FLASH = 0x64,    // EDX flash address, ES:DI out -> AL result
  PROBE_BIOS_TICKS = 0x65,    // -> EAX
  PROBE_PRINT = 0x66,         // AL a PROBE_PRINT_, ECX the value or DS:SI the string
  PROBE_READ_KEY = 0x67,      // AL 0 BiosReadKey, 1 BiosPeekKey -> AX
  PROBE_REGISTER_CALL = 0x68, // AL 0 DumpRegisters, 1 WaitForKey; ES:DI register block
};

enum BringupProbeStep : uint8_t {
  PROBE_STEP_INIT_PHY,
  PROBE_STEP_ENTER_POWER_SAVE,
  PROBE_STEP_LEAVE_POWER_SAVE,
  PROBE_STEP_RESET_CONTROLLER,
  PROBE_STEP_STOP_CONTROLLER,
  PROBE_STEP_CONFIGURE_CONTROLLER,
  PROBE_STEP_INIT_CONTROLLER,
  PROBE_STEP_RESTART_CONTROLLER,
  PROBE_STEP_INIT_BOARD,
  PROBE_STEP_SHUTDOWN_BOARD,
  PROBE_STEP_REINIT_BOARD,
  PROBE_STEP_GET_HW_RES,
  PROBE_STEP_READ_PERMANENT_ADDRESS,
  PROBE_STEP_PROBE_EEPROM,
};

enum BringupProbePrint : uint8_t {
  PROBE_PRINT_STRING,
  PROBE_PRINT_CHAR,
  PROBE_PRINT_SPACE,
  PROBE_PRINT_CRLF,
  PROBE_PRINT_HEX_DIGIT,
  PROBE_PRINT_HEX_BYTE,
  PROBE_PRINT_HEX_WORD,
  PROBE_PRINT_HEX_DWORD,
  PROBE_PRINT_SEG_OFF,
};

// The register block of PROBE_REGISTER_CALL: loaded before the call, stored after it.
struct [[gnu::packed]] ProbeRegisterBlock {
  uint32_t eax, ebx, ecx, edx, esi, edi, ebp;  // 0-27
  uint16_t ds, es;                             // 28, 30
  uint16_t flags;                              // 32: FLAGS after the call
  uint16_t ss, sp;                             // 34, 36: SS and SP right before the call
};
static_assert(sizeof(ProbeRegisterBlock) == 38);
