// The board sequences: bring-up, shut-down and re-initialisation.
#include "phy/phy.h"

#include "api/driver_state.h"
#include "console/console.h"
#include "hw/hw.h"
#include "hw/platform.h"
#include "init/init.h"
#include "rt/services.h"

namespace phy {
namespace {

constexpr uint8_t FAILED = 0xFF;

// Points the line's vector at HwIsr, keeping the previous handler for chaining. A vector that
// already points at HwIsr (a bring-up after a terminate that shut the board down and then
// refused to unload) keeps the predecessor recorded then: HwIsr must never chain to itself.
void HookInterrupt(uint8_t irq) {
  uint8_t vector = hw::IrqVector(irq);
  FarPtr isr = MakeFarPtr(CodeSegment(), uint16_t(uintptr_t(&hw::HwIsr)));
  FarPtr current = dos::GetVector(vector);
  if (current.offset == isr.offset && current.segment == isr.segment)
    return;
  api::driver_state.old_irq_vector = current;
  dos::SetVector(vector, isr);
}

}  // namespace

void StartupMessage(const char* text) {
  if (api::driver_state.in_startup)
    console::BiosPutString(NearToFar(text));
}

uint8_t InitBoard() {
  api::DriverState& state = api::driver_state;
  if (InitPhy() != 0) {
    StartupMessage("Init GPHY error!\r\n");
    return FAILED;
  }
  if (init::GetHwRes() != 0) {
    StartupMessage("Fail to GetHwRes\r\n");
    return FAILED;
  }
  if (hw::ResetController() != 0 || hw::ResetRings() != 0 || hw::InitController() != 0)
    return FAILED;

  StartupMessage("Checking link status.\r\n");
  for (unsigned call = 0; call < BRING_UP_LINK_CALLS; ++call) {
    if (CheckLink(BRING_UP_LINK_TRIES) == 0)
      break;
    if (state.in_startup)
      dos::DirectConsoleOutput('.');
  }
  StartupMessage("\r\n");
  // No link is no failure: a PHY event brings it up later.
  if (!state.link_up)
    StartupMessage("Please check the cable linkage!\r\n");

  // Whatever the link wait left pending is cleared before the handler is hooked.
  uint16_t discarded;
  MdioRead(PHY_INT_STATUS, &discarded);
  hw::WriteReg32(hw::REG_INT_STATUS, hw::INT_CLEAR_CAUSES);
  HookInterrupt(state.irq);
  hw::UnmaskIrq(state.irq);
  hw::WriteReg32(hw::REG_INT_MASK, hw::INT_MASK_NORMAL);
  if (hw::ProgramMacControl() != 0)
    return FAILED;
  state.flags |= api::FLAG_BOARD_READY;
  return 0;
}

uint8_t ShutdownBoard() {
  // First, so that send_pkt refuses from now on.
  api::driver_state.flags &= uint8_t(~api::FLAG_BOARD_READY);
  hw::StopController();
  return hw::ResetController() != 0 ? FAILED : 0;
}

uint8_t ReinitBoard() {
  // The controller cannot interrupt from StopController until the mask is written again.
  hw::StopController();
  if (hw::ResetController() != 0 || hw::ResetRings() != 0 || hw::InitController() != 0)
    return FAILED;
  CheckLink(REINIT_LINK_TRIES);
  hw::WriteReg32(hw::REG_INT_STATUS, hw::INT_CLEAR_CAUSES);
  if (hw::ProgramMacControl() != 0)
    return FAILED;
  hw::WriteReg32(hw::REG_INT_MASK, hw::INT_MASK_NORMAL);
  return 0;
}

}  // namespace phy
