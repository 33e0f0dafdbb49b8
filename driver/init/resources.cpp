// The controller's interrupt line and the permanent station address (run by the bring-up).
#include "init/init.h"

namespace init {

// Not implemented yet: the interrupt line cannot be read.
uint8_t GetHwRes() {
  return 0xFF;
}

uint8_t ReadPermanentAddress() {
  return 0;
}

uint8_t ReadFlashDword(uint32_t, FarPtr) {
  return 0;
}

uint8_t ProbeEeprom() {
  return 1;
}

uint32_t GetBiosTicks() {
  return 0;
}

}  // namespace init
