// The DMA region and the record formats the controller and the driver exchange in it.
//
// Layouts only, so that host-side tests and the device model's tests can share them.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hw {

// The three areas, in this order inside DmaRegion, each aligned by its physical address.
constexpr uint16_t TXD_AREA_SIZE = 10240;         // transmit data area
constexpr uint16_t TXD_ALIGNMENT = 32;
constexpr uint16_t TXS_ENTRY_COUNT = 32;          // transmit status ring
constexpr uint16_t TXS_ENTRY_SIZE = 4;
constexpr uint16_t TXS_RING_SIZE = TXS_ENTRY_COUNT * TXS_ENTRY_SIZE;
constexpr uint16_t TXS_ALIGNMENT = 16;
constexpr uint16_t RX_ENTRY_COUNT = 16;           // receive ring
constexpr uint16_t RX_ENTRY_SIZE = 1536;
constexpr uint16_t RX_RING_SIZE = RX_ENTRY_COUNT * RX_ENTRY_SIZE;
constexpr uint16_t RX_ALIGNMENT = 128;            // the ring's address + 8 (the frame data)...
constexpr uint16_t RX_ALIGNMENT_REMAINDER = 120;  // ...is a multiple of 128

// The areas plus the largest paddings their alignments can need (31 + 15 + 127).
constexpr uint16_t DMA_REGION_SIZE = 35117;
static_assert(DMA_REGION_SIZE == TXD_AREA_SIZE + TXS_RING_SIZE + RX_RING_SIZE +
                                     (TXD_ALIGNMENT - 1) + (TXS_ALIGNMENT - 1) + (RX_ALIGNMENT - 1));

// Values of the size registers (hw/regs.h).
constexpr uint32_t TXD_SIZE_DWORDS = TXD_AREA_SIZE / 4;  // REG_TXD_SIZE: 0xA00
static_assert(TXD_SIZE_DWORDS == 0xA00);

// RxStatus, TxStatus and TxHeader share these fields.
constexpr uint32_t STATUS_LENGTH = 0x000007FF;  // bits 0-10: frame length in bytes
constexpr uint32_t STATUS_OK = 1u << 16;        // received / sent without error
constexpr uint32_t STATUS_UPDATED = 1u << 31;   // the controller has written the entry

// A frame is delivered only with a reported length (FCS included) in this range.
constexpr uint16_t RX_MIN_LENGTH = 48;
constexpr uint16_t RX_MAX_LENGTH = 1536;
constexpr uint16_t FCS_LENGTH = 4;

// One receive entry, written by the controller.
struct RxEntry {
  uint32_t status;                       // RxStatus
  uint32_t status2;                      // not interpreted
  uint8_t frame[RX_ENTRY_SIZE - 8];      // destination address first, FCS included
};
static_assert(sizeof(RxEntry) == RX_ENTRY_SIZE && offsetof(RxEntry, frame) == 8);

// A transmit record: a TxHeader dword at a multiple of 4, the frame bytes right behind it
// (wrapping at the end of the area), then 0-3 unwritten bytes up to the next multiple of 4.
constexpr uint16_t TX_HEADER_SIZE = 4;
constexpr uint16_t TX_MAX_QUEUED = TXS_ENTRY_COUNT - 1;  // one status entry always stays free
constexpr uint16_t TX_MAX_FRAME = STATUS_LENGTH;         // longer frames do not fit the header

// The Virtual DMA Services DMA descriptor that LockDmaRegion fills in.
struct VdsDescriptor {
  uint32_t region_size;
  uint32_t offset;
  uint16_t segment;
  uint16_t buffer_id;
  uint32_t physical_address;
};
static_assert(sizeof(VdsDescriptor) == 16);
static_assert(offsetof(VdsDescriptor, offset) == 4 && offsetof(VdsDescriptor, segment) == 8 &&
              offsetof(VdsDescriptor, buffer_id) == 10 &&
              offsetof(VdsDescriptor, physical_address) == 12);

}  // namespace hw
