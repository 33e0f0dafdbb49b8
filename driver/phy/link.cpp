// The link check with its speed and duplex report, and the restart of the controller.
#include "phy/phy.h"

namespace phy {

// Not implemented yet: the link is never found.
uint8_t CheckLink(uint16_t) {
  return 0xFF;
}

void RestartController() {}

}  // namespace phy
