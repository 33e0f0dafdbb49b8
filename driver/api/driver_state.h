// DriverState, the option bits, HandleEntry, ApiFrame and the function table of the packet
// interface (its codes and records: api/packet_interface.h).
//
// Declarations and layouts only, so that the host-side tests read the driver's memory with
// these same definitions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "api/packet_interface.h"
#include "rt/far_ptr.h"

namespace api {

// DriverState::flags.
constexpr uint8_t FLAG_BOARD_READY = 0x01;   // set by InitBoard, cleared by ShutdownBoard
constexpr uint8_t FLAG_DELAYED_INIT = 0x02;  // -d: bring the board up at the first call
constexpr uint8_t FLAG_NETWARE_CONV = 0x04;  // -n: 802.3 IPX <-> type 0x8137 conversion
constexpr uint8_t FLAG_WINDOWS_HACK = 0x08;  // -w: accepted, read by nothing
constexpr uint8_t FLAG_UNINSTALL = 0x10;     // -u: remove the installed copy
constexpr uint8_t FLAG_NO_PROMISC = 0x20;    // -p: never enable promiscuous reception

constexpr uint16_t HANDLE_COUNT = 10;
constexpr uint16_t TYPE_CAPACITY = 8;   // bytes of a registered packet type
constexpr uint16_t ADDR_LEN = 6;        // a station address
constexpr uint16_t MCAST_CAPACITY = 16; // addresses in the multicast list
constexpr uint16_t ETHERNET_MTU = 1514;

// An open registration (access_type); a handle is the index of its entry.
struct [[gnu::packed]] HandleEntry {
  uint8_t in_use;               // 0 free, 1 open
  uint8_t type[TYPE_CAPACITY];  // the packet type, first type_len bytes meaningful
  uint16_t type_len;            // 0 = every frame
  FarPtr receiver;              // 0000:0000 = gets no frames
  uint8_t if_class;             // the class given to access_type: 1 or 11
  uint16_t rcv_mode;            // 1..6; 3 when opened
};
static_assert(sizeof(HandleEntry) == 18);
static_assert(offsetof(HandleEntry, type) == 1 && offsetof(HandleEntry, type_len) == 9 &&
              offsetof(HandleEntry, receiver) == 11 && offsetof(HandleEntry, if_class) == 15 &&
              offsetof(HandleEntry, rcv_mode) == 16);

using HandleTable = HandleEntry[HANDLE_COUNT];

// Every variable of the driver's data segment that the driver's routines share.
struct DriverState {
  // Initialised when the program is loaded, in this order.
  uint8_t flags = 0;
  uint16_t addr_len = 0;
  uint8_t pkt_int_no = 0;
  char driver_name[8] = {'q', '7'};
  // if_class, alt_class and the first zero byte after them: the classes access_type accepts.
  uint8_t if_class = CLASS_ETHERNET_II;
  uint8_t alt_class = CLASS_IEEE_802_3;
  uint8_t class_list_end[6] = {};
  uint16_t if_type = 0x00FF;
  uint8_t if_number = 0;
  uint8_t perm_addr[ADDR_LEN] = {};
  uint8_t station_addr[ADDR_LEN] = {};
  uint8_t link_state = 0;        // speed code in bits 0-3, duplex code in bits 4-7
  uint8_t pci_slot = 0xFF;       // 0xFF = any
  uint16_t pci_location = 0;     // bus in bits 8-15, device in 3-7, function in 0-2
  uint8_t irq = 0;
  uint16_t hw_rcv_mode = 0;
  uint16_t mcast_count = 0;
  uint8_t phy_ready = 0;
  uint8_t link_up = 0;
  Statistics statistics = {};
  uint16_t reply_handle = 0;
  uint16_t reply_rcv_mode = 0;

  // No value at load (zero).
  FarPtr resident_size_scratch[2] = {};
  HandleTable handle_table = {};
  uint8_t mcast_list[MCAST_CAPACITY][ADDR_LEN] = {};
  ParamBlock param_block = {};
  // The DMA areas' CPU and physical addresses and the ring indices.
  FarPtr rx_ring = {};
  uint32_t rx_phys = 0;
  uint16_t rx_next = 0;
  uint16_t rx_mailbox = 0;
  FarPtr txd_area = {};
  uint32_t txd_phys = 0;
  uint16_t txd_next = 0;
  uint16_t txd_clean = 0;
  FarPtr txs_ring = {};
  uint32_t txs_phys = 0;
  uint16_t txs_next = 0;
  uint16_t txs_clean = 0;
  uint8_t in_startup = 0;        // 1 while start-up runs the bring-up: it may print
  FarPtr old_irq_vector = {};    // the line's vector before HwIsr was installed
};
static_assert(offsetof(DriverState, alt_class) == offsetof(DriverState, if_class) + 1 &&
              offsetof(DriverState, class_list_end) == offsetof(DriverState, if_class) + 2,
              "the class list must be contiguous");

extern "C" DriverState driver_state;

// The caller's complete register set, built on the caller's stack by the entry stub
// (api/entry.inc, which takes these offsets from here and checks them against its pushes).
// Operations read their arguments here and write their results here; the stub reloads every
// register but ESP from it. The call's result byte travels in AL to the stub, which turns it
// into carry and DH at once, so the frame keeps no copy of it.
struct [[gnu::packed]] ApiFrame {
  uint16_t gs;
  uint16_t fs;
  uint16_t es;
  uint16_t ds;
  uint32_t edi;
  uint32_t esi;
  uint32_t ebp;
  uint32_t esp;     // as pushal saw it; not reloaded
  uint32_t ebx;
  uint32_t edx;
  uint32_t ecx;
  uint32_t eax;
  uint16_t ip;
  uint16_t cs;
  uint16_t flags;
};
static_assert(sizeof(ApiFrame) == 46);

// Offsets of the caller's registers in ApiFrame, by the names operations use.
constexpr uint16_t FRAME_ES = offsetof(ApiFrame, es);
constexpr uint16_t FRAME_DS = offsetof(ApiFrame, ds);
constexpr uint16_t FRAME_EDI = offsetof(ApiFrame, edi), FRAME_DI = FRAME_EDI;
constexpr uint16_t FRAME_ESI = offsetof(ApiFrame, esi), FRAME_SI = FRAME_ESI;
constexpr uint16_t FRAME_EBX = offsetof(ApiFrame, ebx), FRAME_BX = FRAME_EBX;
constexpr uint16_t FRAME_EDX = offsetof(ApiFrame, edx), FRAME_DX = FRAME_EDX;
constexpr uint16_t FRAME_DL = FRAME_EDX, FRAME_DH = FRAME_EDX + 1;
constexpr uint16_t FRAME_ECX = offsetof(ApiFrame, ecx), FRAME_CX = FRAME_ECX;
constexpr uint16_t FRAME_CL = FRAME_ECX, FRAME_CH = FRAME_ECX + 1;
constexpr uint16_t FRAME_EAX = offsetof(ApiFrame, eax), FRAME_AX = FRAME_EAX;
constexpr uint16_t FRAME_AL = FRAME_EAX, FRAME_AH = FRAME_EAX + 1;
constexpr uint16_t FRAME_FLAGS = offsetof(ApiFrame, flags);

// The ApiFrame of the call in progress: its offset in the stack segment that GS holds for the
// whole call (api/frame.h has the accessors). Zero-extended, since it is used as a 32-bit
// address register.
struct CallFrame {
  uint32_t offset;
};

// An operation's result that is no error code: the entry stub answers the call itself on its
// way out (driver_info and get_statistics, api/entry.S). Above every code, below the stub's
// bit for a line to open (hw::LINE_DEFERRED).
constexpr ErrorCode ANSWER_IN_ENTRY = ErrorCode(0x40);

// The function table: one operation per function number up to the highest that the driver
// serves; the numbers above it, and those without an operation, give BAD_COMMAND.
using Operation = ErrorCode (*)(CallFrame frame);
constexpr uint16_t FUNCTION_COUNT = uint16_t(Function::SET_ADDRESS) + 1;
struct FunctionTable {
  Operation operations[FUNCTION_COUNT];
};

}  // namespace api
