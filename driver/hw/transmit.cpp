// The transmit path: queueing frames in the transmit data area and reclaiming them.
//
// The transmit data area and the status ring lie in the driver's own segment (DmaRegion), so
// they are reached by their offsets; only the caller's frame needs a far pointer.
#include "hw/hw.h"
#include "hw/platform.h"

namespace hw {
namespace {

constexpr uint16_t SPIN_ITERATIONS = 2000;
// A frame that finds no room gives up after this many further failed checks.
constexpr uint16_t SPACE_RETRIES = 65520;

inline volatile uint32_t* TxStatusEntry(uint16_t index) {
  return reinterpret_cast<volatile uint32_t*>(api::driver_state.txs_ring.offset) + index;
}

inline volatile uint32_t* TxHeaderAt(uint16_t offset) {
  return reinterpret_cast<volatile uint32_t*>(api::driver_state.txd_area.offset + offset);
}

// Free bytes of the data area less the 4 that always stay free, so that txd_next ==
// txd_clean means empty. Both offsets are multiples of 4.
[[gnu::always_inline]] inline unsigned FreeDataBytes(const api::DriverState& state) {
  int gap = int(state.txd_clean) - int(state.txd_next);
  if (gap <= 0)
    gap += TXD_AREA_SIZE;
  return unsigned(gap - TX_HEADER_SIZE);
}

// The status entry after txs_next; when it is txs_clean, no status entry is free (one always
// stays free).
[[gnu::always_inline]] inline unsigned NextStatus(const api::DriverState& state) {
  return (state.txs_next + 1u) & (TXS_ENTRY_COUNT - 1);
}

[[gnu::always_inline]] inline bool HasRoom(const api::DriverState& state, unsigned length) {
  return length + TX_HEADER_SIZE <= FreeDataBytes(state) && NextStatus(state) != state.txs_clean;
}

// Reclaims whatever the controller has reported, if anything.
[[gnu::always_inline]] inline void ReclaimReported() {
  if (*TxStatusEntry(api::driver_state.txs_clean) & STATUS_UPDATED)
    ReclaimTransmits();
}

// The bounded wait for room: a pause and a reclaim after each failed check; false after the
// 65,521st.
[[gnu::noinline]] bool WaitForRoom(unsigned length) {
  const api::DriverState& state = api::driver_state;
  for (unsigned retries = 0; !HasRoom(state, length);) {
    SpinWait();
    ReclaimTransmits();
    if (++retries > SPACE_RETRIES)
      return false;
  }
  return true;
}

// A frame that runs past the end of the area: the first part up to the end, the rest from
// offset 0. Returns the next record's offset.
[[gnu::noinline]] unsigned CopyWrapped(uint8_t* area, unsigned position, FarPtr frame,
                                       unsigned length) {
  unsigned room = TXD_AREA_SIZE - position;
  FarCopy(NearToFar(area + position), frame, uint16_t(room));
  unsigned rest = length - room;
  FarCopy(NearToFar(area), FarAdvance(frame, uint16_t(room)), uint16_t(rest));
  return (rest + 3) & ~3u;
}

}  // namespace

api::ErrorCode SendPacket(FarPtr frame, uint16_t length) {
  api::DriverState& state = api::driver_state;
  // Beyond the 11-bit length field; refused before anything changes.
  if (length > TX_MAX_FRAME)
    return api::ErrorCode::CANT_SEND;
  ReclaimReported();
  if (!state.link_up || !(state.flags & api::FLAG_BOARD_READY))
    return api::ErrorCode::CANT_SEND;
  if (!HasRoom(state, length) && !WaitForRoom(length))
    return api::ErrorCode::CANT_SEND;

  // The header is complete before the mailbox write hands the record over; the length is
  // written with it, since the controller reads nothing before that write.
  unsigned next = state.txd_next;
  uint8_t* area = reinterpret_cast<uint8_t*>(state.txd_area.offset);
  *reinterpret_cast<uint32_t*>(area + next) = length;
  unsigned position = next + TX_HEADER_SIZE;
  if (position == TXD_AREA_SIZE)
    position = 0;
  if (position + length > TXD_AREA_SIZE) {
    position = CopyWrapped(area, position, frame, length);
  } else {
    FarCopy(NearToFar(area + position), frame, length);
    position = (position + length + 3) & ~3u;
    if (position == TXD_AREA_SIZE)
      position = 0;
  }
  state.txd_next = uint16_t(position);

  // The status entry this frame will produce must not look written before it is.
  asm volatile("andb $0x7F, %0" : "+m"(reinterpret_cast<volatile uint8_t*>(TxStatusEntry(state.txs_next))[3]));
  state.txs_next = uint16_t(NextStatus(state));
  WriteReg32(REG_TXD_PRODUCER, position / 4);
  return api::ErrorCode::SUCCESS;
}

// Statuses and records pair by order: the n-th status written belongs to the n-th record.
void ReclaimTransmits() {
  api::DriverState& state = api::driver_state;
  for (;;) {
    volatile uint32_t* entry = TxStatusEntry(state.txs_clean);
    uint32_t status = *entry;
    if (!(status & STATUS_UPDATED))
      return;
    *entry = status & ~STATUS_UPDATED;
    state.txs_clean = (state.txs_clean + 1) & (TXS_ENTRY_COUNT - 1);
    uint16_t record_length = uint16_t(*TxHeaderAt(state.txd_clean) & STATUS_LENGTH);
    uint16_t clean = state.txd_clean + ((record_length + TX_HEADER_SIZE + 3) & ~3u);
    if (clean >= TXD_AREA_SIZE)
      clean -= TXD_AREA_SIZE;
    state.txd_clean = clean;
    if (status & STATUS_OK) {
      state.statistics.packets_out++;
      state.statistics.bytes_out += status & STATUS_LENGTH;
    } else {
      state.statistics.errors_out++;
    }
  }
}

// A pause that depends only on the processor: no BIOS, no I/O. The counter is CX (a LOOP takes
// about as long as a decrement in memory and its branch).
void SpinWait() {
  uint16_t count = SPIN_ITERATIONS;
  asm volatile("1:\tloopw 1b" : "+c"(count));
}

}  // namespace hw
