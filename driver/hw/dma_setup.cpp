// Start-up only: locking the DMA region and placing the rings in it.
#include "hw/hw.h"

namespace hw {

// Not implemented yet: the lock fails.
uint8_t LockDmaRegion() {
  return 0xFF;
}

void UnlockDmaRegion() {}

void PlaceRings() {}

}  // namespace hw
