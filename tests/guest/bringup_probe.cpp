// Test build only: the bring-up's internal routines for ProbeDispatch (probe.cpp), by number
// in AH, with arguments and results in the caller's registers.
#include "api/frame.h"
#include "bringup_probe.h"
#include "console/console.h"
#include "hw/hw.h"
#include "init/init.h"
#include "phy/phy.h"

// Calls `routine` with the registers of a block and stores back what it leaves
// (bringup_probe_entry.S).
extern "C" void ProbeRegisterCall(FarPtr block, void (*routine)());

namespace {

using namespace api;

// Lets a caller run one bring-up routine at a time and see its result. BringupProbe picks the
// group by AH; for board steps and printing, AL then picks the routine in BoardStep or Print. For
// example, AH 0x63 with AL 3 runs hw::ResetController and returns its result in AL. Arguments are
// read from the call frame and most results are written back to it, while flash words and register
// blocks go through memory at ES:DI.
uint8_t BoardStep(uint8_t which) {
  switch (which) {
    case PROBE_STEP_INIT_PHY: return phy::InitPhy();
    case PROBE_STEP_ENTER_POWER_SAVE: phy::PhyEnterPowerSave(); return 0;
    case PROBE_STEP_LEAVE_POWER_SAVE: phy::PhyLeavePowerSave(); return 0;
    case PROBE_STEP_RESET_CONTROLLER: return hw::ResetController();
    case PROBE_STEP_STOP_CONTROLLER: return hw::StopController();
    case PROBE_STEP_CONFIGURE_CONTROLLER: return hw::ConfigureController();
    case PROBE_STEP_INIT_CONTROLLER: return hw::InitController();
    case PROBE_STEP_RESTART_CONTROLLER: phy::RestartController(); return 0;
    case PROBE_STEP_INIT_BOARD: return phy::InitBoard();
    case PROBE_STEP_SHUTDOWN_BOARD: return phy::ShutdownBoard();
    case PROBE_STEP_REINIT_BOARD: return phy::ReinitBoard();
    case PROBE_STEP_GET_HW_RES: return init::GetHwRes();
    case PROBE_STEP_READ_PERMANENT_ADDRESS: return init::ReadPermanentAddress();
    case PROBE_STEP_PROBE_EEPROM: return init::ProbeEeprom();
  }
  // Reached only by a number that no case takes. It differs from the 0 given for routines without
  // a result, so an unknown step does not look like one of those.
  return 0xEE;
}

// Each case narrows ECX to what its routine takes: with ECX 0x12345678 the hex byte case passes
// 0x78, the word case 0x5678 and the dword case all of it. An unknown number prints nothing, and
// the frame is not changed, so the caller gets no sign of it.
void Print(uint8_t which, CallFrame frame) {
  uint32_t ecx = FrameRead32(frame, FRAME_ECX);
  switch (which) {
    case PROBE_PRINT_STRING: console::BiosPutString(FrameReadFar(frame, FRAME_DS, FRAME_SI)); break;
    case PROBE_PRINT_CHAR: console::BiosPutChar(char(ecx)); break;
    case PROBE_PRINT_SPACE: console::BiosPutSpace(); break;
    case PROBE_PRINT_CRLF: console::BiosPutCrLf(); break;
    case PROBE_PRINT_HEX_DIGIT: console::BiosPutHexDigit(uint8_t(ecx)); break;
    case PROBE_PRINT_HEX_BYTE: console::BiosPutHexByte(uint8_t(ecx)); break;
    case PROBE_PRINT_HEX_WORD: console::BiosPutHexWord(uint16_t(ecx)); break;
    case PROBE_PRINT_HEX_DWORD: console::BiosPutHexDword(ecx); break;
    case PROBE_PRINT_SEG_OFF: console::BiosPutSegOff(ecx); break;
  }
}

}  // namespace

// An AH value without a case leaves the frame as it was. AL is read once at the start, since it is
// both the argument and, in many cases, the place of the result.
void BringupProbe(CallFrame frame) {
  uint8_t al = FrameRead8(frame, FRAME_AL);
  switch (FrameRead8(frame, FRAME_AH)) {
    case PROBE_MDIO_READ: {
      uint16_t value = FrameRead16(frame, FRAME_DX);  // comes back unchanged on a time-out
      FrameWrite8(frame, FRAME_AL, phy::MdioRead(al, &value));
      FrameWrite16(frame, FRAME_DX, value);
      break;
    }
    case PROBE_MDIO_WRITE:
      FrameWrite8(frame, FRAME_AL, phy::MdioWrite(al, FrameRead16(frame, FRAME_DX)));
      break;
    case PROBE_CHECK_LINK:
      FrameWrite8(frame, FRAME_AL, phy::CheckLink(FrameRead16(frame, FRAME_CX)));
      break;
    case PROBE_BOARD_STEP:
      FrameWrite8(frame, FRAME_AL, BoardStep(al));
      break;
    case PROBE_READ_FLASH: {
      uint32_t word;
      uint8_t result = init::ReadFlashDword(FrameRead32(frame, FRAME_EDX), &word);
      // A result of zero leaves word uninitialized, so the caller's buffer at ES:DI must not be
      // written then.
      if (result)  // stored only when read
        FarWrite32(FrameReadFar(frame, FRAME_ES, FRAME_DI), word);
      FrameWrite8(frame, FRAME_AL, result);
      break;
    }
    case PROBE_BIOS_TICKS:
      FrameWrite32(frame, FRAME_EAX, init::GetBiosTicks());
      break;
    case PROBE_PRINT:
      Print(al, frame);
      break;
    case PROBE_READ_KEY:
      // The key fills all of AX, so it replaces the probe number in AH as well as the selector in
      // AL.
      FrameWrite16(frame, FRAME_AX, al ? console::BiosPeekKey() : console::BiosReadKey());
      break;
    case PROBE_REGISTER_CALL:
      // Nothing is written to the frame here. The routine gets its registers from the block at
      // ES:DI, which the caller must fill first, and what it leaves is stored there.
      ProbeRegisterCall(FrameReadFar(frame, FRAME_ES, FRAME_DI),
                        al ? console::WaitForKey : console::DumpRegisters);
      break;
  }
}
