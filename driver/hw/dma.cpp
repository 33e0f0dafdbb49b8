// The DMA region and its descriptor, and the reset of the rings.
#include "hw/hw.h"
#include "rt/far.h"

// The linker script places .bss.dma_region inside the resident part and checks it.
extern "C" {
[[gnu::section(".bss.dma_region")]] uint8_t DmaRegion[hw::DMA_REGION_SIZE];
[[gnu::section(".bss.dma_region")]] hw::VdsDescriptor DmaDescriptor;
[[gnu::section(".bss.dma_region")]] uint8_t dma_locked;
}

namespace hw {

// The transmit data area is left alone: every record's header is written before it is queued.
uint8_t ResetRings() {
  api::DriverState& state = api::driver_state;
  state.txd_clean = 0;
  state.txd_next = 0;
  state.rx_mailbox = 0;
  state.rx_next = 0;
  state.txs_next = 0;
  state.txs_clean = 0;
  FarFill(state.rx_ring, 0, RX_RING_SIZE);
  FarFill(state.txs_ring, 0, TXS_RING_SIZE);
  return 0;
}

}  // namespace hw
