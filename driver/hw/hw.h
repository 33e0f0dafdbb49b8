// The controller layer's routines: DMA memory and rings, reset and initialisation, transmit,
// the hardware interrupt, the station address and receive filters. (Register and platform
// access: hw/platform.h.)
#pragma once

#include "api/driver_state.h"
#include "hw/rings.h"

namespace hw {

// ---- DMA memory and rings (dma.cpp resident, dma_setup.cpp start-up) ---------------------

extern "C" {
extern uint8_t DmaRegion[DMA_REGION_SIZE];
extern VdsDescriptor DmaDescriptor;
extern uint8_t dma_locked;     // 1 when locked through Virtual DMA Services
}

// STATUS_UPDATED of a receive or transmit status entry is the top bit of its last byte: tested
// and cleared there alone, in one byte instruction.
static_assert(STATUS_UPDATED == 0x80000000u);
inline bool IsUpdated(volatile uint32_t* entry) {
  bool updated;
  asm volatile("testb $0x80, %1" : "=@ccnz"(updated) : "m"(reinterpret_cast<volatile uint8_t*>(entry)[3]));
  return updated;
}
inline void ClearUpdated(volatile uint32_t* entry) {
  asm volatile("andb $0x7F, %0" : "+m"(reinterpret_cast<volatile uint8_t*>(entry)[3]));
}

// Virtual DMA Services (INT 4Bh), present when bit 5 of the BIOS data byte 0040:007B is set.
constexpr uint8_t VDS_INTERRUPT = 0x4B;
constexpr uint16_t VDS_GET_VERSION = 0x8102;
constexpr uint16_t VDS_LOCK_REGION = 0x8103;
constexpr uint16_t VDS_UNLOCK_REGION = 0x8104;
constexpr uint16_t VDS_LOCK_NO_BUFFER = 0x0004;  // DX: contiguous or refuse, never a buffer
constexpr uint16_t BDA_SEGMENT = 0x0040;
constexpr uint16_t BDA_VDS_FLAGS = 0x007B;
constexpr uint8_t BDA_VDS_PRESENT = 1u << 5;

// Fills DmaDescriptor's physical address, locking the region through VDS when present.
// 0, or the VDS error code.
uint8_t LockDmaRegion();
void UnlockDmaRegion();
// One Virtual DMA Services call with ES:DI = DmaDescriptor: the carry flag, AL through `al`.
bool VdsCall(uint16_t function, uint16_t dx, uint8_t& al);
// The areas' CPU and physical addresses from the descriptor's physical address.
void PlaceRings();
// Empties the rings: indices 0, receive ring and transmit status ring zeroed. Always 0.
uint8_t ResetRings();

// ---- Reset and initialisation (controller.cpp) --------------------------------------------

uint8_t ResetController();      // 0 or 0xFF
uint8_t StopController();       // result not used
uint8_t ConfigureController();  // always 0
uint8_t FinishControllerInit(); // always 0
uint8_t InitController();       // 0 or 0xFF
// REG_STATION_ADDR_LOW, then REG_STATION_ADDR_HIGH, from six bytes (byte 0 first on the wire).
void WriteStationAddress(const uint8_t* address);

// ---- Transmit (transmit.cpp) --------------------------------------------------------------

// Queues the frame at the caller's DS:SI, CX bytes long (send_pkt and as_send_pkt read both
// from the caller's registers); SUCCESS or CANT_SEND.
api::ErrorCode SendPacket(api::CallFrame caller);
void ReclaimTransmits();
void SpinWait();

// ---- Hardware interrupt (isr.S, interrupt.cpp) --------------------------------------------

extern "C" {
void HwIsr();                  // the line's interrupt entry
extern uint32_t isr_status;    // REG_INT_STATUS as read at entry
extern uint8_t isr_busy;       // 1 while an invocation services the controller, 2 in a board sequence
extern uint8_t line_deferred;  // LINE_DEFERRED when HwIsr closed the line until the controller is free again
// Opens a deferred line when neither a board sequence nor the interrupt has the controller.
void ReopenDeferredLine();
// Called by HwIsr on the private stack with the causes masked and acknowledged.
void ServiceInterrupt(uint32_t status);
}

// A board sequence that a packet-interface call runs (the delayed bring-up, reset_interface,
// terminate) waits through the BIOS, which lets interrupts in. On a shared line another
// device's interrupt then enters HwIsr, which could find a controller cause latched meanwhile
// and service the controller in the middle of the sequence (the PHY's management interface
// used from two places, the mask re-enabled during a reset). Holding isr_busy for the
// sequence makes such an entry pass the interrupt on, exactly as a nested one does. When the
// controller itself is what interrupts (a cause latched before the sequence silenced it), its
// level-triggered line would come straight back after every pass-on: HwIsr then closes the
// line in the 8259, and ReleaseController opens it again.
constexpr uint8_t ISR_BUSY_BOARD_SEQUENCE = 2;
// line_deferred's value while set: above every error code, so that the packet interface's stub
// tests the call's result and the line in one OR (api/entry.inc).
constexpr uint8_t LINE_DEFERRED = 0x80;
inline uint8_t ClaimController() {
  uint8_t was = ISR_BUSY_BOARD_SEQUENCE;
  asm volatile("xchgb %0, %1" : "+q"(was), "+m"(isr_busy) :: "memory");
  return was;
}
void ReleaseController(uint8_t was);

// ---- Station address and receive filters (filters.cpp) ------------------------------------

uint8_t ProgramMacControl();     // always 0
uint8_t ProgramMulticastHash();  // always 0
// 1 if not all zero and not a group address, else 0.
uint8_t IsValidStationAddress(const uint8_t* address);

}  // namespace hw
