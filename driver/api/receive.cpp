// Receive delivery to the handles' receivers, and the NetWare conversion.
//
// The receive ring lies in the driver's own segment (DmaRegion), so entries are reached by
// their offsets; only the receivers' buffers need far pointers.
#include "api/api.h"
#include "hw/hw.h"
#include "hw/platform.h"
#include "hw/rings.h"
#include "rt/far.h"

namespace api {
namespace {

constexpr uint16_t MAX_802_3_LENGTH = 1500;  // a type/length field above it is a type
constexpr uint16_t TYPE_FIELD = 12;           // type or length
constexpr uint16_t LLC_HEADER = 14;           // where an 802.3 frame's type position is
constexpr uint16_t IPX_LENGTH_FIELD = 16;     // of an IPX header at offset 14
constexpr uint16_t NETWARE_SEND_MINIMUM = 18;

// Two frame bytes as one little-endian 16-bit load sees them.
constexpr uint16_t Bytes(uint8_t first, uint8_t second) {
  return uint16_t(second << 8 | first);
}
constexpr uint8_t IPX_TYPE_HIGH = 0x81, IPX_TYPE_LOW = 0x37;
constexpr uint16_t IPX_TYPE = Bytes(IPX_TYPE_HIGH, IPX_TYPE_LOW);
constexpr uint16_t IPX_GENUINE_TYPE = Bytes(0x81, 0x38);
constexpr uint16_t IPX_NO_CHECKSUM = Bytes(0xFF, 0xFF);

constexpr uint16_t Swap16(uint16_t value) {
  return uint16_t(value >> 8 | value << 8);
}

inline uint16_t& FrameWord(uint8_t* frame, uint16_t offset) {
  return *reinterpret_cast<uint16_t*>(frame + offset);
}

// True when the count bytes (count > 0) at a and b, both in the driver's segment, are equal.
inline bool NearEqual(const uint8_t* a, const uint8_t* b, uint16_t count) {
  bool equal;
  asm("repe cmpsb" : "=@ccz"(equal), "+S"(a), "+D"(b), "+c"(count) : : "memory");
  return equal;
}

// A handle and its entry.
struct Found {
  uint16_t handle;
  const HandleEntry* entry;  // null for none
};

// The handle that gets a frame of this class with its type bytes at `type_at`: the highest
// qualifying index.
Found FindHandle(uint8_t frame_class, const uint8_t* type_at) {
  const HandleEntry* entry = &driver_state.handle_table[HANDLE_COUNT];
  for (uint16_t handle = HANDLE_COUNT; handle != 0;) {
    --handle;
    --entry;
    if (!entry->in_use)
      continue;
    if (entry->type_len == 0) {
      // Every frame, except that class 11 takes only 802.3 frames.
      if (entry->if_class == CLASS_IEEE_802_3 && frame_class != CLASS_IEEE_802_3)
        continue;
    } else if (entry->if_class != frame_class || !NearEqual(type_at, entry->type, entry->type_len)) {
      continue;
    }
    if (!IsNull(entry->receiver))
      return {handle, entry};
  }
  return {0, nullptr};
}

// The two upcalls and the copy (api/upcall.S), which change every general register.
inline bool HandOver(const void* receiver_at, uint16_t handle, uint16_t length, const uint8_t* frame) {
  uint8_t delivered;
  asm volatile("calll ReceiverUpcalls"
               : "=a"(delivered), "+d"(handle), "+c"(length), "+S"(frame)
               : "a"(receiver_at)
               : "ebx", "edi", "ebp", "memory", "cc");
  return delivered;
}

// One good frame of `length` bytes (without FCS) to its handle's receiver.
void DeliverFrame(uint8_t* frame, uint16_t length) {
  Statistics& statistics = driver_state.statistics;
  uint8_t frame_class = CLASS_ETHERNET_II;
  uint16_t type_position = TYPE_FIELD;
  if (Swap16(FrameWord(frame, TYPE_FIELD)) <= MAX_802_3_LENGTH) {
    frame_class = CLASS_IEEE_802_3;
    type_position = LLC_HEADER;
  }
  if (driver_state.flags & FLAG_NETWARE_CONV) {
    // Raw 802.3 IPX is delivered as type 0x8137; a genuine 0x8137 frame as 0x8138.
    if (frame_class == CLASS_IEEE_802_3) {
      if (FrameWord(frame, LLC_HEADER) == IPX_NO_CHECKSUM) {
        FrameWord(frame, TYPE_FIELD) = IPX_TYPE;
        frame_class = CLASS_ETHERNET_II;
        type_position = TYPE_FIELD;
      }
    } else if (FrameWord(frame, TYPE_FIELD) == IPX_TYPE) {
      FrameWord(frame, TYPE_FIELD) = IPX_GENUINE_TYPE;
    }
  }

  Found found = FindHandle(frame_class, frame + type_position);
  if (!found.entry || !HandOver(&found.entry->receiver, found.handle, length, frame)) {
    statistics.packets_lost++;
    return;
  }
  statistics.bytes_in += length;
  statistics.packets_in++;
}

}  // namespace

// Every filled entry, in ring order; each is given back at once, whatever became of it.
void ReceiveFrames() {
  DriverState& state = driver_state;
  for (;;) {
    auto* entry = reinterpret_cast<hw::RxEntry*>(state.rx_ring.offset +
                                                 state.rx_next * hw::RX_ENTRY_SIZE);
    uint32_t status = *static_cast<volatile uint32_t*>(&entry->status);
    if (!(status & hw::STATUS_UPDATED))
      return;
    // A length beyond the entry's frame bytes is as impossible as one beyond the ring's
    // limit: reading it would run past the entry.
    uint16_t length = uint16_t(status & hw::STATUS_LENGTH);
    if (!(status & hw::STATUS_OK) || length < hw::RX_MIN_LENGTH ||
        length > sizeof entry->frame)
      state.statistics.errors_in++;
    else
      DeliverFrame(entry->frame, length - hw::FCS_LENGTH);

    hw::ClearUpdated(&entry->status);
    uint16_t next = (state.rx_next + 1) & (hw::RX_ENTRY_COUNT - 1);
    state.rx_next = next;
    state.rx_mailbox = next;
    hw::WriteReg32Inline<hw::Window::INTERRUPT>(hw::REG_RX_CONSUMER, next);
  }
}

void ConvertSendFrame(FarPtr frame, uint16_t length) {
  // A frame too long to send is refused untouched (SendPacket).
  if (!(driver_state.flags & FLAG_NETWARE_CONV) || length < NETWARE_SEND_MINIMUM ||
      length > hw::TX_MAX_FRAME)
    return;
  // The type field and the IPX header's checksum and length behind it, through FarCopy: the
  // caller's frame may wrap at the end of its segment, where a word access would fault.
  uint8_t fields[IPX_LENGTH_FIELD + 2 - TYPE_FIELD];
  FarPtr type_field = FarAdvance(frame, TYPE_FIELD);
  FarCopy(NearToFar(fields), type_field, sizeof fields);
  if (fields[0] != IPX_TYPE_HIGH || fields[1] != IPX_TYPE_LOW)
    return;
  // The IPX length rounded up to even becomes the 802.3 length field.
  constexpr uint16_t IPX_LENGTH = IPX_LENGTH_FIELD - TYPE_FIELD;
  uint16_t field = uint16_t(((fields[IPX_LENGTH] << 8 | fields[IPX_LENGTH + 1]) + 1) & ~1u);
  fields[0] = uint8_t(field >> 8);
  fields[1] = uint8_t(field);
  FarCopy(type_field, NearToFar(fields), 2);
}

}  // namespace api
