// Station address and receive filters: MAC control, multicast hash, address validity.
#include "hw/hw.h"

namespace hw {

// Not implemented yet: nothing is programmed and no address is valid.
uint8_t ProgramMacControl() {
  return 0;
}

uint8_t ProgramMulticastHash() {
  return 0;
}

void SetMulticastHashBit(uint32_t) {}

uint32_t MulticastHash(FarPtr) {
  return 0;
}

uint32_t Crc32(uint16_t, FarPtr) {
  return 0;
}

uint8_t IsValidStationAddress(FarPtr) {
  return 0;
}

}  // namespace hw
