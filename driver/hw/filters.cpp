// Station address and receive filters: MAC control, multicast hash, address validity.
#include "hw/hw.h"
#include "hw/platform.h"
#include "phy/phy.h"

namespace hw {
namespace {

constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320;  // IEEE 802.3, bit-reversed

}  // namespace

// The acceptance bits of each receive mode (0 and 1: receiver off; 4 differs from 3 only
// through the multicast hash).
constexpr uint32_t MODE_BITS[] = {
    0,
    0,
    MAC_RECEIVE_ENABLE,
    MAC_RECEIVE_ENABLE | MAC_BROADCAST,
    MAC_RECEIVE_ENABLE | MAC_BROADCAST,
    MAC_RECEIVE_ENABLE | MAC_BROADCAST | MAC_ALL_MULTICAST,
    MAC_RECEIVE_ENABLE | MAC_BROADCAST | MAC_ALL_MULTICAST | MAC_PROMISCUOUS,
};
static_assert(sizeof MODE_BITS / sizeof MODE_BITS[0] == api::RCV_MODE_PROMISCUOUS + 1);

uint8_t ProgramMacControl() {
  const api::DriverState& state = api::driver_state;
  if (!state.link_up) {
    // Only the receiver goes off; the rest stays as the last link-up left it.
    WriteReg32(REG_MAC_CONTROL, ReadReg32(REG_MAC_CONTROL) & ~MAC_RECEIVE_ENABLE);
    return 0;
  }
  uint16_t mode = state.hw_rcv_mode;
  if (mode > api::RCV_MODE_PROMISCUOUS)
    mode = api::RCV_MODE_PROMISCUOUS;
  uint32_t value = MAC_CONTROL_BASE | MODE_BITS[mode];
  if (state.flags & api::FLAG_NO_PROMISC)
    value &= ~MAC_PROMISCUOUS;
  if ((state.link_state & phy::LINK_DUPLEX_MASK) == phy::LINK_FULL_DUPLEX)
    value |= MAC_FULL_DUPLEX;
  WriteReg32(REG_MAC_CONTROL, value);
  return 0;
}

namespace {

// An address's entry in the controller's 64-entry hash table: the top six bits of the CRC
// register (IEEE 802.3, before its final inversion) bit-reversed, which are the register's low
// six bits in reverse order. 0-31 are the bits of REG_MCAST_HASH_0, 32-63 those of _1.
uint8_t MulticastEntry(const uint8_t* address) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t i = 0; i < api::ADDR_LEN; ++i) {
    crc ^= address[i];
    for (uint8_t bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? crc >> 1 ^ CRC32_POLYNOMIAL : crc >> 1;
  }
  uint8_t entry = 0;
  for (uint8_t bit = 0; bit < 6; ++bit, crc >>= 1)
    entry = uint8_t(entry << 1 | (crc & 1));
  return entry;
}

}  // namespace

// The table is rebuilt whole from the list, whatever the receive mode.
uint8_t ProgramMulticastHash() {
  WriteReg32(REG_MCAST_HASH_0, 0);
  WriteReg32(REG_MCAST_HASH_1, 0);
  for (uint16_t i = 0; i < api::driver_state.mcast_count; ++i) {
    uint8_t entry = MulticastEntry(api::driver_state.mcast_list[i]);
    Reg32 reg = (entry & 32) ? REG_MCAST_HASH_1 : REG_MCAST_HASH_0;
    WriteReg32(reg, ReadReg32(reg) | 1u << (entry & 31));
  }
  return 0;
}

// All zeros, or a group address (bit 0 of byte 0), cannot be a station address.
uint8_t IsValidStationAddress(const uint8_t* address) {
  uint8_t any = 0;
  for (uint16_t i = 0; i < api::ADDR_LEN; ++i)
    any |= address[i];
  return any != 0 && !(address[0] & 1) ? 1 : 0;
}

}  // namespace hw
