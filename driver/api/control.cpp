// Interface control operations: station address, receive modes, multicast list, reset,
// terminate and the asynchronous send.
#include "api/api.h"
#include "hw/hw.h"
#include "hw/platform.h"
#include "phy/phy.h"
#include "rt/runtime.h"
#include "rt/services.h"

// The completion upcall's far call on the caller's stack (api/completion_upcall.S).
extern "C" void CallCompletionUpcall(uint32_t upcall, uint32_t frame, uint16_t caller_sp);

namespace api {
namespace {

uint32_t AsDword(FarPtr p) {
  return uint32_t(p.segment) << 16 | p.offset;
}

// True while VECTOR still points at HANDLER in this segment.
[[gnu::noinline]] bool StillHooked(uint8_t vector, void (*handler)()) {
  FarPtr current = dos::GetVector(vector);
  return current.segment == CodeSegment() && current.offset == uint16_t(uintptr_t(handler));
}

}  // namespace

ErrorCode get_address(uint16_t, FarPtr buffer, uint16_t length) {
  driver_state.addr_len = ADDR_LEN;
  if (length < ADDR_LEN)
    return ErrorCode::NO_SPACE;
  FarCopy(buffer, NearToFar(driver_state.station_addr), ADDR_LEN);
  return ErrorCode::SUCCESS;
}

ErrorCode set_address(FarPtr address, uint16_t length) {
  if (CountHandles() > 1)
    return ErrorCode::CANT_SET;
  if (length != ADDR_LEN)
    return ErrorCode::BAD_ADDRESS;
  // Through FarCopy: the caller's six bytes may wrap at the end of their segment, where a word
  // or dword read would fault.
  uint8_t candidate[ADDR_LEN];
  FarCopy(NearToFar(candidate), address, ADDR_LEN);
  if (!hw::IsValidStationAddress(candidate))
    return ErrorCode::BAD_ADDRESS;
  __builtin_memcpy(driver_state.station_addr, candidate, ADDR_LEN);
  hw::WriteStationAddress(driver_state.station_addr);
  return ErrorCode::SUCCESS;
}

ErrorCode reset_interface(uint16_t handle) {
  HandleEntry* entry = OpenEntry(handle);
  if (!entry)
    return ErrorCode::BAD_HANDLE;
  if (CountHandles() > 1)
    return ErrorCode::CANT_RESET;
  // Not while the interrupt delivers a frame (a receiver calling: the reset would empty the
  // ring under it) or another board sequence has the controller (a call from an interrupt
  // handler during its BIOS waits).
  if (hw::isr_busy != 0)
    return ErrorCode::CANT_RESET;
  driver_state.mcast_count = 0;
  entry->rcv_mode = RCV_MODE_BROADCAST;
  __builtin_memcpy(driver_state.station_addr, driver_state.perm_addr, ADDR_LEN);
  uint8_t claimed = hw::ClaimController();
  phy::ReinitBoard();  // the hash, the address and the MAC control come back with it
  hw::ReleaseController(claimed);
  return ErrorCode::SUCCESS;
}

ErrorCode set_rcv_mode(uint16_t handle, uint16_t mode) {
  HandleEntry* entry = OpenEntry(handle);
  if (!entry)
    return ErrorCode::BAD_HANDLE;
  if (mode < RCV_MODE_OFF || mode > RCV_MODE_PROMISCUOUS)
    return ErrorCode::BAD_MODE;
  entry->rcv_mode = mode;
  UpdateReceiveMode();
  return ErrorCode::SUCCESS;
}

ErrorCode get_rcv_mode(uint16_t handle) {
  HandleEntry* entry = OpenEntry(handle);
  if (!entry)
    return ErrorCode::BAD_HANDLE;
  driver_state.reply_rcv_mode = entry->rcv_mode;
  return ErrorCode::SUCCESS;
}

ErrorCode set_multicast_list(FarPtr list, uint16_t length) {
  if (length % ADDR_LEN != 0)
    return ErrorCode::BAD_ADDRESS;
  if (length > sizeof driver_state.mcast_list)
    return ErrorCode::NO_SPACE;
  FarCopy(NearToFar(driver_state.mcast_list), list, length);
  driver_state.mcast_count = length / ADDR_LEN;
  hw::ProgramMulticastHash();
  return ErrorCode::SUCCESS;
}

ErrorCode terminate(uint16_t handle) {
  uint8_t line_vector = hw::IrqVector(driver_state.irq);
  HandleEntry* entry = OpenEntry(handle);
  if (!entry)
    return ErrorCode::BAD_HANDLE;
  // Not from a receiver or from an interrupt handler during a board sequence: the interrupt or
  // the sequence would go on in memory given back to DOS. Refused before the handle goes, so
  // that the caller can try again once it has returned.
  if (hw::isr_busy != 0)
    return ErrorCode::CANT_TERMINATE;
  entry->in_use = 0;
  if (CountHandles() != 0)
    return ErrorCode::CANT_TERMINATE;
  uint8_t claimed = hw::ClaimController();
  phy::ShutdownBoard();
  phy::PhyEnterPowerSave();
  hw::ReleaseController(claimed);
  // Only a driver that is still first in both chains can unhook itself.
  if (!StillHooked(line_vector, hw::HwIsr) || !StillHooked(driver_state.pkt_int_no, ApiEntry))
    return ErrorCode::CANT_TERMINATE;
  // Cleared, not restored: the installation accepted only a free vector.
  dos::SetVector(driver_state.pkt_int_no, FarPtr{0, 0});
  dos::SetVector(line_vector, driver_state.old_irq_vector);
  hw::UnmaskIrq(driver_state.irq);
  // The controller is stopped: the memory manager gets its lock on the DMA region back, which
  // would otherwise outlive the driver.
  hw::UnlockDmaRegion();
  // The environment went at installation; returning to the caller is the last use of this
  // memory.
  dos::FreeMemory(ProgramSegment());
  return ErrorCode::SUCCESS;
}

ErrorCode as_send_pkt(FarPtr frame, uint16_t length, FarPtr upcall, CallFrame caller) {
  ConvertSendFrame(frame, length);
  // A refused frame is reported by carry alone, without an upcall: one answer per frame.
  if (hw::SendPacket(caller) != ErrorCode::SUCCESS)
    return ErrorCode::CANT_SEND;
  // A null upcall would be a far call into the vector table; like a null receiver, it
  // means that the caller wants no call.
  if (!IsNull(upcall))
    CallCompletionUpcall(AsDword(upcall), AsDword(frame), caller.offset);
  return ErrorCode::SUCCESS;
}

}  // namespace api
