// Start-up only: locking the DMA region and placing the rings in it.
#include "hw/hw.h"
#include "rt/services.h"

namespace hw {
namespace {

bool VdsPresent() {
  if (IsNull(dos::GetVector(VDS_INTERRUPT)))
    return false;
  if (!(FarRead8(MakeFarPtr(BDA_SEGMENT, BDA_VDS_FLAGS)) & BDA_VDS_PRESENT))
    return false;
  uint8_t al;
  return !VdsCall(VDS_GET_VERSION, 0, al);
}

// Rounds up to a power of two.
uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace

uint8_t LockDmaRegion() {
  FarPtr region = NearToFar(DmaRegion);
  if (VdsPresent()) {
    DmaDescriptor.region_size = DMA_REGION_SIZE;
    DmaDescriptor.offset = region.offset;
    DmaDescriptor.segment = region.segment;
    DmaDescriptor.buffer_id = 0;
    DmaDescriptor.physical_address = 0;
    // The flag forbids a substitute buffer: the region's own contiguous address, or failure.
    // A refusal must never read as success: the rings would be placed at physical 0.
    uint8_t error;
    if (VdsCall(VDS_LOCK_REGION, VDS_LOCK_NO_BUFFER, error))
      return error != 0 ? error : 0xFF;
    dma_locked = 1;
    return 0;
  }
  DmaDescriptor.physical_address = uint32_t(region.segment) * 16 + region.offset;
  dma_locked = 0;
  return 0;
}

// Each padding moves the physical and the CPU address alike.
void PlaceRings() {
  api::DriverState& state = api::driver_state;
  uint32_t region_phys = DmaDescriptor.physical_address;

  state.txd_phys = AlignUp(region_phys, TXD_ALIGNMENT);
  state.txd_area = FarAdvance(NearToFar(DmaRegion), uint16_t(state.txd_phys - region_phys));

  uint32_t txd_end = state.txd_phys + TXD_AREA_SIZE;
  state.txs_phys = AlignUp(txd_end, TXS_ALIGNMENT);
  state.txs_ring = FarAdvance(state.txd_area, uint16_t(TXD_AREA_SIZE + (state.txs_phys - txd_end)));

  // The smallest address not below the status ring's end that is 120 modulo 128, so that the
  // frame data of every entry (at offset 8) starts on a 128-byte boundary.
  uint32_t txs_end = state.txs_phys + TXS_RING_SIZE;
  uint16_t pad = uint16_t((RX_ALIGNMENT_REMAINDER - txs_end) & (RX_ALIGNMENT - 1));
  state.rx_phys = txs_end + pad;
  state.rx_ring = FarAdvance(state.txs_ring, uint16_t(TXS_RING_SIZE + pad));
}

}  // namespace hw
