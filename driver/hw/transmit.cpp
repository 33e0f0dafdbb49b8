// The transmit path: queueing frames in the transmit data area and reclaiming them.
//
// The transmit data area and the status ring lie in the driver's own segment (DmaRegion), so
// they are reached by their offsets; only the caller's frame needs a far pointer.
#include "api/frame.h"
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
[[gnu::always_inline]] inline uint16_t FreeDataBytes(const api::DriverState& state) {
  int16_t gap = int16_t(state.txd_clean - state.txd_next);
  if (gap <= 0)
    gap = int16_t(gap + TXD_AREA_SIZE);
  return uint16_t(gap - TX_HEADER_SIZE);
}

// The status entry after txs_next; when it is txs_clean, no status entry is free (one always
// stays free).
[[gnu::always_inline]] inline uint16_t NextStatus(const api::DriverState& state) {
  return uint16_t(state.txs_next + 1) & (TXS_ENTRY_COUNT - 1);
}

[[gnu::always_inline]] inline bool HasRoom(const api::DriverState& state, uint16_t length) {
  return uint16_t(length + TX_HEADER_SIZE) <= FreeDataBytes(state) && NextStatus(state) != state.txs_clean;
}

// The bounded wait for room, once the first check has failed: a pause and a reclaim after
// each failed check, then the next check; false after the 65,521st failed check.
[[gnu::noinline]] bool WaitForRoom(unsigned length) {
  const api::DriverState& state = api::driver_state;
  for (unsigned failed = 1;; ++failed) {
    SpinWait();
    ReclaimTransmits();
    if (failed > SPACE_RETRIES)
      return false;
    if (HasRoom(state, length))
      return true;
  }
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

// The caller's registers are read where they are used, so that the frame's offset is all
// that this keeps across the calls of the wait and the reclaim.
api::ErrorCode SendPacket(api::CallFrame caller) {
  api::DriverState& state = api::driver_state;
  uint16_t length = api::FrameRead16(caller, api::FRAME_CX);
  // Beyond the 11-bit length field; refused before anything changes.
  if (length > TX_MAX_FRAME)
    return api::ErrorCode::CANT_SEND;
  if (IsUpdated(TxStatusEntry(state.txs_clean)))
    ReclaimTransmits();
  if (!state.link_up || !(state.flags & api::FLAG_BOARD_READY))
    return api::ErrorCode::CANT_SEND;
  if (!HasRoom(state, length) && !WaitForRoom(length))
    return api::ErrorCode::CANT_SEND;

  // Nothing the controller reads changes before the mailbox write hands the record over, so
  // the status entry this frame will produce (which must not look written before the
  // controller writes it), the indices and the header (with its length) come first, the copy
  // last.
  uint16_t status_index = state.txs_next;
  ClearUpdated(TxStatusEntry(status_index));
  state.txs_next = uint16_t(status_index + 1) & (TXS_ENTRY_COUNT - 1);
  uint16_t next = state.txd_next;
  uint8_t* area = reinterpret_cast<uint8_t*>(state.txd_area.offset);
  *reinterpret_cast<uint32_t*>(area + next) = length;
  uint16_t position = next + TX_HEADER_SIZE;
  if (position == TXD_AREA_SIZE)
    position = 0;
  uint16_t end;
  if (position + length > TXD_AREA_SIZE) {
    end = uint16_t(CopyWrapped(area, position, api::FrameReadFar(caller, api::FRAME_DS, api::FRAME_SI), length));
    state.txd_next = end;
  } else {
    end = uint16_t((position + length + 3) & ~3u);
    if (end == TXD_AREA_SIZE)
      end = 0;
    state.txd_next = end;
    FarCopyIn(area + position,
              MakeFarPtr(api::FrameRead16(caller, api::FRAME_DS), api::FrameRead16(caller, api::FRAME_SI)),
              length);
  }
  WriteReg32Inline<Window::PACKET_CALL>(REG_TXD_PRODUCER, end / 4);
  return api::ErrorCode::SUCCESS;
}

// Statuses and records pair by order: the n-th status written belongs to the n-th record.
void ReclaimTransmits() {
  api::DriverState& state = api::driver_state;
  for (;;) {
    volatile uint32_t* entry = TxStatusEntry(state.txs_clean);
    if (!IsUpdated(entry))
      return;
    uint32_t status = *entry;
    ClearUpdated(entry);
    state.txs_clean = uint16_t(state.txs_clean + 1) & (TXS_ENTRY_COUNT - 1);
    uint16_t clean = state.txd_clean;
    uint16_t record = (uint16_t(*TxHeaderAt(clean)) & STATUS_LENGTH) + TX_HEADER_SIZE + 3;
    clean = uint16_t(clean + (record & ~3u));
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

// A pause that depends only on the processor: an empty loop whose counter lives in memory, no
// BIOS, no I/O. Out of line, so that it is the same piece of code however its caller is
// compiled, and under its own name in the map, where the tests find it.
[[gnu::noinline, gnu::externally_visible]] void SpinWait() {
  volatile uint16_t count = 0;
  while (count != SPIN_ITERATIONS)
    count = uint16_t(count + 1);
}

}  // namespace hw
