// The DMA region and its descriptor, and the reset of the rings.
#include "hw/hw.h"

// The linker script places .bss.dma_region inside the resident part and checks it.
extern "C" {
[[gnu::section(".bss.dma_region")]] uint8_t DmaRegion[hw::DMA_REGION_SIZE];
[[gnu::section(".bss.dma_region")]] hw::VdsDescriptor DmaDescriptor;
[[gnu::section(".bss.dma_region")]] uint8_t dma_locked;
}

namespace hw {

// Not implemented yet: the rings are left as they are.
uint8_t ResetRings() {
  return 0;
}

}  // namespace hw
