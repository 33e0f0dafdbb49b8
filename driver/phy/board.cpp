// The board sequences: bring-up, shut-down and re-initialisation.
#include "phy/phy.h"

namespace phy {

// Not implemented yet: the board never comes up.
uint8_t InitBoard() {
  return 0xFF;
}

uint8_t ShutdownBoard() {
  return 0xFF;
}

uint8_t ReinitBoard() {
  return 0xFF;
}

}  // namespace phy
