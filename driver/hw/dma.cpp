// The DMA region and its descriptor, and the reset of the rings.
#include "hw/hw.h"
#include "rt/far.h"
#include "rt/services.h"

// The linker script places .bss.dma_region inside the resident part and checks it.
extern "C" {
[[gnu::section(".bss.dma_region")]] uint8_t DmaRegion[hw::DMA_REGION_SIZE];
[[gnu::section(".bss.dma_descriptor")]] hw::VdsDescriptor DmaDescriptor;
[[gnu::section(".bss.dma_descriptor")]] uint8_t dma_locked;
}

namespace hw {

// One Virtual DMA Services call with ES:DI = DmaDescriptor. Returns the carry flag; AL (the
// error code on failure) through `al`.
bool VdsCall(uint16_t function, uint16_t dx, uint8_t& al) {
  uint16_t ax = function;
  bool failed;
  asm volatile(RT_INT(0x4b)
               : "+a"(ax), "+d"(dx), "=@ccc"(failed)
               : "D"(&DmaDescriptor)
               : "ecx", "memory");
  al = uint8_t(ax);
  return failed;
}

// Resident, since a successful terminate gives the lock back too.
void UnlockDmaRegion() {
  if (!dma_locked)
    return;
  uint8_t al;
  VdsCall(VDS_UNLOCK_REGION, 0, al);
  dma_locked = 0;
}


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
