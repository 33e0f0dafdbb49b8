// Handle table and packet-type registration: access_type, release_type and the receive mode
// that follows from the open handles.
#include "api/api.h"
#include "hw/hw.h"
#include "rt/far.h"

namespace api {
namespace {

// The class list is if_class, alt_class and a zero byte; 0 itself is never a class.
bool IsKnownClass(uint8_t if_class) {
  for (const uint8_t* c = &driver_state.if_class; *c != 0; ++c)
    if (*c == if_class)
      return true;
  return false;
}

}  // namespace

ErrorCode access_type(uint8_t if_class, uint16_t if_type, uint8_t if_number, FarPtr type,
                      uint16_t type_len, FarPtr receiver) {
  if (!IsKnownClass(if_class))
    return ErrorCode::NO_CLASS;
  if (if_type != IF_TYPE_ANY && if_type != driver_state.if_type)
    return ErrorCode::NO_TYPE;
  if (if_number != IF_NUMBER_ANY && if_number != driver_state.if_number)
    return ErrorCode::NO_NUMBER;
  // A longer type would not fit in the entry.
  if (type_len > TYPE_CAPACITY)
    return ErrorCode::BAD_TYPE;

  // Duplicates are refused even when the table is full; the free entry with the highest
  // index is taken, so handles are given out from 9 down.
  HandleEntry* chosen = nullptr;
  for (HandleEntry& entry : driver_state.handle_table) {
    if (!entry.in_use) {
      chosen = &entry;
      continue;
    }
    if (entry.if_class == if_class && entry.type_len == type_len &&
        FarCompare(NearToFar(entry.type), type, type_len) == 0)
      return ErrorCode::TYPE_INUSE;
  }
  if (!chosen)
    return ErrorCode::NO_SPACE;

  chosen->in_use = 1;
  chosen->if_class = if_class;
  chosen->receiver = receiver;
  chosen->type_len = type_len;
  FarCopy(NearToFar(chosen->type), type, type_len);
  chosen->rcv_mode = RCV_MODE_BROADCAST;
  driver_state.reply_handle = uint16_t(chosen - driver_state.handle_table);
  UpdateReceiveMode();
  return ErrorCode::SUCCESS;
}

// The receive mode is deliberately not recomputed: it stays until the next access_type or
// set_rcv_mode.
ErrorCode release_type(uint16_t handle) {
  HandleEntry* entry = OpenEntry(handle);
  if (!entry)
    return ErrorCode::BAD_HANDLE;
  entry->in_use = 0;
  return ErrorCode::SUCCESS;
}

HandleEntry* OpenEntry(uint16_t handle) {
  if (handle >= HANDLE_COUNT || !driver_state.handle_table[handle].in_use)
    return nullptr;
  return &driver_state.handle_table[handle];
}

uint16_t CountHandles() {
  uint16_t count = 0;
  for (const HandleEntry& entry : driver_state.handle_table)
    if (entry.in_use)
      ++count;
  return count;
}

uint8_t UpdateReceiveMode() {
  uint16_t highest = 0;
  for (const HandleEntry& entry : driver_state.handle_table)
    if (entry.in_use && entry.rcv_mode > highest)
      highest = entry.rcv_mode;
  if (highest == driver_state.hw_rcv_mode)
    return 0;
  driver_state.hw_rcv_mode = highest;
  return hw::ProgramMacControl();
}

}  // namespace api
