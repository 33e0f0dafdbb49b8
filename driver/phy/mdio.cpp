// PHY management access, the one-time PHY set-up and its power-save setting.
#include "phy/phy.h"

namespace phy {

// Not implemented yet: every management command times out.
uint8_t MdioRead(uint8_t, uint16_t*) {
  return 0xFF;
}

uint8_t MdioWrite(uint8_t, uint16_t) {
  return 0xFF;
}

uint8_t InitPhy() {
  return 0xFF;
}

void PhyEnterPowerSave() {}

void PhyLeavePowerSave() {}

}  // namespace phy
