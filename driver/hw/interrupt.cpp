// Servicing the controller's interrupt causes (HwIsr's compiled part; the entry is hw/isr.S).
#include "hw/hw.h"

#include "api/api.h"
#include "hw/isr_layout.h"
#include "hw/platform.h"
#include "phy/phy.h"

static_assert(offsetof(api::DriverState, pci_location) == ISR_STATE_PCI_LOCATION);
static_assert(offsetof(api::DriverState, irq) == ISR_STATE_IRQ);
static_assert(offsetof(api::DriverState, old_irq_vector) == ISR_STATE_OLD_IRQ_VECTOR);
static_assert(hw::REG_INT_STATUS.offset == ISR_REG_INT_STATUS);
static_assert(hw::REG_INT_MASK.offset == ISR_REG_INT_MASK);
static_assert(hw::INT_MASK_NORMAL == ISR_INT_MASK_NORMAL);
static_assert(hw::INT_CLEAR_CAUSES == ISR_INT_CLEAR_CAUSES);
static_assert(hw::ISR_BUSY_BOARD_SEQUENCE == ISR_BUSY_BOARD);
static_assert(hw::LINE_DEFERRED == ISR_LINE_DEFERRED && hw::LINE_DEFERRED > uint8_t(api::ErrorCode::CANT_RESET));
static_assert(hw::CFG_WINDOW_ADDR == ISR_CFG_WINDOW_ADDR && hw::CFG_WINDOW_DATA == ISR_CFG_WINDOW_DATA);

namespace hw {

extern "C" {
uint32_t isr_status;
uint8_t isr_busy;
uint8_t line_deferred;
}

void ReleaseController(uint8_t was) {
  isr_busy = was;
  if (line_deferred) {
    line_deferred = 0;
    UnmaskIrq(api::driver_state.irq);
  }
}

// Called by the packet interface's stub as a call returns while line_deferred is set.
extern "C" void ReopenDeferredLine() {
  // A board sequence or the interrupt that has the controller opens the line itself when it
  // lets go; otherwise it was closed for want of stack, and this call gave its block back.
  if (isr_busy == 0)
    ReleaseController(0);
}

void ServiceInterrupt(uint32_t status) {
  if (status & INT_RESTART_CAUSES) {
    // The restart empties the rings: nothing else is left to service.
    phy::RestartController();
    return;
  }
  if (status & INT_PHY_EVENT) {
    phy::CheckLink(0);
    ProgramMacControl();
  }
  api::ReceiveFrames();
}

}  // namespace hw
