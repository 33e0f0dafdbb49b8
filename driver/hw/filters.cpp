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

// The table is rebuilt whole from the list, whatever the receive mode.
uint8_t ProgramMulticastHash() {
  WriteReg32(REG_MCAST_HASH_0, 0);
  WriteReg32(REG_MCAST_HASH_1, 0);
  for (uint16_t i = 0; i < api::driver_state.mcast_count; ++i)
    SetMulticastHashBit(MulticastHash(NearToFar(api::driver_state.mcast_list[i])));
  return 0;
}

// The entry is the hash's top six bits: bit 31 picks the register, bits 26-30 the bit.
void SetMulticastHashBit(uint32_t hash) {
  Reg32 reg = (hash & 0x80000000u) ? REG_MCAST_HASH_1 : REG_MCAST_HASH_0;
  WriteReg32(reg, ReadReg32(reg) | 1u << (hash >> 26 & 31));
}

// The CRC register before its final inversion, bit-reversed.
uint32_t MulticastHash(FarPtr address) {
  uint32_t crc = ~Crc32(api::ADDR_LEN, address);
  uint32_t reversed = 0;
  for (int bit = 0; bit < 32; ++bit, crc >>= 1)
    reversed = reversed << 1 | (crc & 1);
  return reversed;
}

uint32_t Crc32(uint16_t length, FarPtr data) {
  uint32_t crc = 0xFFFFFFFF;
  for (; length != 0; --length, data = FarAdvance(data, 1)) {
    crc ^= FarRead8(data);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? crc >> 1 ^ CRC32_POLYNOMIAL : crc >> 1;
  }
  return ~crc;
}

// All zeros, or a group address (bit 0 of byte 0), cannot be a station address. A caller's
// six bytes may wrap at the end of their segment, where a word or dword read would fault:
// FarCopy wraps with them.
uint8_t IsValidStationAddress(FarPtr address) {
  uint16_t words[3];
  FarCopy(NearToFar(words), address, sizeof words);
  return (words[0] | words[1] | words[2]) != 0 && !(words[0] & 1) ? 1 : 0;
}

}  // namespace hw
