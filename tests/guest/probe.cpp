// Test build only: ProbeDispatch runs internal routines of the driver by number (AH), with
// their arguments and results in the caller's registers, so that host tests reach them
// through the virtual PC. The host points a free vector at ProbeEntry.
#include "api/frame.h"
#include "hw/platform.h"
#include "rt/cpu.h"

extern "C" {
void ProbeRegisterCall(FarPtr block, void (*routine)());  // bringup_probe_entry.S
void ProbeNestedInt();                                     // probe_entry.S
void ProbeNestedFarCall();
}
// The bring-up's routines (bringup_probe.cpp), for the numbers this switch does not take.
void BringupProbe(api::CallFrame frame);

namespace {

using namespace api;

enum Probe : uint8_t {
  PROBE_FAR_COPY = 0x01,      // ES:DI <- DS:SI, CX bytes
  PROBE_FAR_FILL = 0x02,      // ES:DI, AL, CX
  PROBE_FAR_COMPARE = 0x03,   // DS:SI, ES:DI, CX -> AX
  PROBE_READ_REG = 0x10,      // BX offset, ES:DI out, AL bit 0 = run with IF set
                              //   -> AL result, AH = IF afterwards
  PROBE_WRITE_REG = 0x11,     // BX offset, ECX value, AL bit 0 = IF -> AL result, AH = IF
  PROBE_PCI_READ = 0x20,      // AL size (1, 2, 4), DX register, ES:DI out -> AL BIOS code
  PROBE_PCI_WRITE = 0x21,     // AL size, DX register, ECX value -> AL BIOS code
  PROBE_DELAY_US = 0x30,      // CX
  PROBE_DELAY_MS = 0x31,      // CX
  PROBE_UNMASK_IRQ = 0x40,    // CX line -> AL irq_mask_bit
  PROBE_NESTED_CALL = 0x50,   // ES:DI register block (ProbeRegisterBlock, bringup_probe.h);
                              //   AL 0 INT 60h, 1 PUSHF/CLI/CALL FAR
};

// Runs a register access with the interrupt flag the caller asked for; reports the flag that
// the access left.
template <typename Access>
void WithInterruptFlag(CallFrame frame, Access access) {
  if (FrameRead8(frame, FRAME_AL) & 1)
    EnableInterrupts();
  uint8_t result = access();
  uint16_t flags = SaveFlags();
  DisableInterrupts();
  FrameWrite8(frame, FRAME_AL, result);
  FrameWrite8(frame, FRAME_AH, (flags & FLAGS_INTERRUPT) ? 1 : 0);
}

// The value read goes to the caller's buffer whatever the code, as the accessors store it.
uint8_t PciRead(uint8_t size, uint16_t reg, FarPtr out) {
  uint8_t code;
  if (size == 1) {
    uint8_t value;
    code = hw::PciReadByte(reg, &value);
    FarWrite8(out, value);
  } else if (size == 2) {
    uint16_t value;
    code = hw::PciReadWord(reg, &value);
    FarWrite16(out, value);
  } else {
    uint32_t value;
    code = hw::PciReadDword(reg, &value);
    FarWrite32(out, value);
  }
  return code;
}

uint8_t PciWrite(uint8_t size, uint16_t reg, uint32_t value) {
  if (size == 1)
    return hw::PciWriteByte(reg, uint8_t(value));
  if (size == 2)
    return hw::PciWriteWord(reg, uint16_t(value));
  return hw::PciWriteDword(reg, value);
}

}  // namespace

extern "C" void ProbeDispatch(uint32_t frame_offset) {
  CallFrame frame{frame_offset};
  FarPtr ds_si = FrameReadFar(frame, FRAME_DS, FRAME_SI);
  FarPtr es_di = FrameReadFar(frame, FRAME_ES, FRAME_DI);
  uint16_t cx = FrameRead16(frame, FRAME_CX);
  switch (FrameRead8(frame, FRAME_AH)) {
    case PROBE_FAR_COPY:
      FarCopy(es_di, ds_si, cx);
      break;
    case PROBE_FAR_FILL:
      FarFill(es_di, FrameRead8(frame, FRAME_AL), cx);
      break;
    case PROBE_FAR_COMPARE:
      FrameWrite16(frame, FRAME_AX, FarCompare(ds_si, es_di, cx));
      break;
    case PROBE_READ_REG:
      WithInterruptFlag(frame, [&] { return hw::ReadReg32(hw::Reg32{FrameRead16(frame, FRAME_BX)}, es_di); });
      break;
    case PROBE_WRITE_REG:
      WithInterruptFlag(frame, [&] {
        return hw::WriteReg32(hw::Reg32{FrameRead16(frame, FRAME_BX)}, FrameRead32(frame, FRAME_ECX));
      });
      break;
    case PROBE_PCI_READ:
      FrameWrite8(frame, FRAME_AL, PciRead(FrameRead8(frame, FRAME_AL), FrameRead16(frame, FRAME_DX), es_di));
      break;
    case PROBE_PCI_WRITE:
      FrameWrite8(frame, FRAME_AL,
                  PciWrite(FrameRead8(frame, FRAME_AL), FrameRead16(frame, FRAME_DX), FrameRead32(frame, FRAME_ECX)));
      break;
    case PROBE_DELAY_US:
      hw::DelayUs(cx);
      break;
    case PROBE_DELAY_MS:
      hw::DelayMs(cx);
      break;
    case PROBE_UNMASK_IRQ:
      hw::UnmaskIrq(cx);
      FrameWrite8(frame, FRAME_AL, irq_mask_bit);
      break;
    case PROBE_NESTED_CALL:
      ProbeRegisterCall(es_di, FrameRead8(frame, FRAME_AL) ? ProbeNestedFarCall : ProbeNestedInt);
      break;
    default:
      BringupProbe(frame);
      break;
  }
}
