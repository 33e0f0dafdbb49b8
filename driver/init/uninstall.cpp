// The packet interrupt number's check, and the removal of an installed copy.
#include "init/init.h"

namespace init {

// Not implemented yet: every number is refused and nothing is removed.
uint8_t CheckPacketIntNo(uint8_t) {
  return 0xFF;
}

uint8_t UninstallDriver(uint8_t) {
  return 0xFF;
}

uint8_t FindInstalledDriver(uint8_t) {
  return INTNO_OUT_OF_RANGE;
}

uint8_t TerminateInstalledDriver(FarPtr) {
  return 0xFF;
}

void PrintTerminateResult(uint8_t) {}

}  // namespace init
