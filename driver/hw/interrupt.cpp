// Servicing the controller's interrupt causes (HwIsr's compiled part; the entry is hw/isr.S).
#include "hw/hw.h"

#include "api/api.h"
#include "hw/isr_layout.h"
#include "hw/platform.h"
#include "phy/phy.h"
#include "rt/cpu.h"

static_assert(offsetof(api::DriverState, irq) == ISR_STATE_IRQ);
static_assert(offsetof(api::DriverState, old_irq_vector) == ISR_STATE_OLD_IRQ_VECTOR);

namespace hw {

extern "C" {
uint32_t isr_status;
uint8_t isr_busy;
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

// Runs on the private stack with isr_busy claimed. Returns 0 when none of the controller's
// enabled causes is pending (isr_busy released again), so that HwIsr passes the interrupt on;
// otherwise services the causes and returns 1, and HwIsr sends the end-of-interrupt.
extern "C" uint8_t HwIsrService() {
  using namespace hw;
  isr_status = ReadReg32(REG_INT_STATUS);
  if (!(isr_status & INT_MASK_NORMAL)) {
    __atomic_exchange_n(&isr_busy, 0, __ATOMIC_SEQ_CST);
    return 0;
  }
  WriteReg32(REG_INT_MASK, 0);
  WriteReg32(REG_INT_STATUS, isr_status & INT_CLEAR_CAUSES);
  ServiceInterrupt(isr_status);
  DisableInterrupts();  // a receiver may have enabled them
  WriteReg32(REG_INT_MASK, INT_MASK_NORMAL);
  __atomic_exchange_n(&isr_busy, 0, __ATOMIC_SEQ_CST);
  return 1;
}
