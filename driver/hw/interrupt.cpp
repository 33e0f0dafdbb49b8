// Servicing the controller's interrupt causes.
#include "hw/hw.h"

extern "C" {
uint32_t isr_status;
uint8_t isr_busy;
}

namespace hw {

// Not implemented yet: no cause is serviced.
void ServiceInterrupt(uint32_t) {}

}  // namespace hw
