// The packet interface's routines: the dispatcher's entry points, the handle table and
// registration, receive delivery, and the interface control operations.
#pragma once

#include "api/driver_state.h"

// The entry the packet interrupt vector points at; its stub dispatches by function number
// (api/entry.inc) and calls this first while the board is not ready.
extern "C" void BringUpFirst();
extern "C" void ApiEntry();
// The top of the private stack's next free block (api/stack_switch.inc).
extern "C" uint16_t stack_free_top;

namespace api {

// driver_info's version, and the functionality level that it ANDs the caller's AL with.
constexpr uint16_t DRIVER_VERSION = 1;
constexpr uint8_t FUNCTIONALITY = 6;

// Right behind the entry's 12 fixed bytes (api/entry.S): how a later start-up of q7 tells that
// this copy drives the controller it has found, without calling the copy.
struct ResidentMark {
  char name[2];           // "q7"
  uint16_t pci_location;  // the controller's, stored at start-up
};
static_assert(sizeof(ResidentMark) == 4);
constexpr uint16_t RESIDENT_MARK_OFFSET = SIGNATURE_OFFSET + sizeof SIGNATURE + 1;
constexpr char RESIDENT_MARK_NAME[2] = {'q', '7'};

}  // namespace api

extern "C" api::ResidentMark resident_mark;

namespace api {

// ---- Handle table and registration (handles.cpp) ----------------------------------------

// Registers a packet type; on success reply_handle holds the new handle.
ErrorCode access_type(uint8_t if_class, uint16_t if_type, uint8_t if_number, FarPtr type,
                      uint16_t type_len, FarPtr receiver);
ErrorCode release_type(uint16_t handle);
// The handle's entry if the handle is below HANDLE_COUNT and open, else null.
HandleEntry* OpenEntry(uint16_t handle);
uint16_t CountHandles();
// hw_rcv_mode := the highest mode of the open handles; reprograms the MAC when it changed.
uint8_t UpdateReceiveMode();

// ---- Receive delivery (receive.cpp) -------------------------------------------------------

// Drains the receive ring into the receivers; interrupt time only.
void ReceiveFrames();
// The sending half of the NetWare conversion, in the caller's buffer.
void ConvertSendFrame(FarPtr frame, uint16_t length);

// ---- Interface control operations (control.cpp) -------------------------------------------

ErrorCode get_address(uint16_t handle, FarPtr buffer, uint16_t length);
ErrorCode set_address(FarPtr address, uint16_t length);
ErrorCode reset_interface(uint16_t handle);
ErrorCode set_rcv_mode(uint16_t handle, uint16_t mode);
// On success reply_rcv_mode holds the handle's mode.
ErrorCode get_rcv_mode(uint16_t handle);
ErrorCode set_multicast_list(FarPtr list, uint16_t length);
ErrorCode terminate(uint16_t handle);
// The completion upcall runs on the stack of the call whose frame is `caller`.
ErrorCode as_send_pkt(FarPtr frame, uint16_t length, FarPtr upcall, CallFrame caller);

}  // namespace api
