// The board sequences: bring-up, shut-down, and the controller made again (restart, reset).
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

// 1 once HwIsr has been hooked; only a successful terminate unhooks it, and that ends the driver.
uint8_t irq_hooked;

// Points the line's vector at HwIsr, keeping the previous handler for chaining, once per load.
// A later bring-up (after a terminate that shut the board down and then refused to unload)
// leaves the chain as it stands: the vector may still point at HwIsr, or at a program that
// hooked the line after the driver and chains back to HwIsr. Recording either as HwIsr's
// predecessor would make a foreign interrupt go round in a loop.
void HookInterrupt(uint8_t irq) {
  if (irq_hooked)
    return;
  uint8_t vector = hw::IrqVector(irq);
  // Before the hook: HwIsr's pass-on path uses the bit as soon as it can be entered.
  irq_mask_bit = hw::LineMaskBit(irq);
  api::driver_state.old_irq_vector = dos::GetVector(vector);
  dos::SetVector(vector, MakeFarPtr(CodeSegment(), uint16_t(uintptr_t(&hw::HwIsr))));
  irq_hooked = 1;
}

// Reset, empty rings, configuration; with STOP, up to the first step that fails.
uint8_t MakeController(OnFailure rule) {
  const bool stop = rule == OnFailure::STOP;
  if (hw::ResetController() != 0 && stop)
    return FAILED;
  hw::ResetRings();  // always 0
  return hw::InitController() != 0 && stop ? FAILED : 0;
}

}  // namespace

void StartupMessage(const char* text) {
  if (api::driver_state.in_startup)
    console::BiosPutString(NearToFar(text));
}

void (*bring_up_listener)(BringUpNote note);

void Note(BringUpNote note) {
  if (bring_up_listener)
    bring_up_listener(note);
}

uint8_t InitBoard() {
  api::DriverState& state = api::driver_state;
  // Start-up takes the PHY out of power save; after a terminate that shut the board down and
  // was then refused, the bring-up of the next call must do it, or the link never comes back.
  if (phy_power_save)
    PhyLeavePowerSave();
  if (InitPhy() != 0) {
    Note(BringUpNote::PHY_FAILED);
    return FAILED;
  }
  if (init::GetHwRes() != 0) {
    Note(BringUpNote::RESOURCES_FAILED);
    return FAILED;
  }
  if (MakeController(OnFailure::STOP) != 0)
    return FAILED;

  Note(BringUpNote::LINK_WAIT);
  for (uint16_t call = 0; call < BRING_UP_LINK_CALLS; ++call) {
    if (CheckLink(BRING_UP_LINK_TRIES) == 0)
      break;
    Note(BringUpNote::LINK_TRY_FAILED);
  }
  // No link is no failure: a PHY event brings it up later.
  Note(BringUpNote::LINK_WAIT_END);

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

uint8_t RemakeController(OnFailure rule, uint16_t link_tries) {
  // The controller cannot interrupt from StopController until the mask is written again.
  hw::StopController();
  if (MakeController(rule) != 0)
    return FAILED;
  CheckLink(link_tries);
  hw::WriteReg32(hw::REG_INT_STATUS, hw::INT_CLEAR_CAUSES);
  if (hw::ProgramMacControl() != 0)
    return FAILED;
  hw::WriteReg32(hw::REG_INT_MASK, hw::INT_MASK_NORMAL);
  return 0;
}

}  // namespace phy
