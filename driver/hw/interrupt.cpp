// Servicing the controller's interrupt causes (HwIsr's compiled part; the entry is hw/isr.S).
#include "hw/hw.h"

#include "api/api.h"
#include "hw/platform.h"
#include "phy/phy.h"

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
