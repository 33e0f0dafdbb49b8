// A controller on a manual clock with a byte-array memory, a wire and a peer, plus the few driver-side steps the tests need.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/devices/fakes.h"
#include "vpc/devices/q7_controller.h"
#include "vpc/devices/wire.h"

namespace vpc::testing {

using namespace vpc::q7;

// Where the tests place the areas: aligned as the controller wants them.
constexpr uint32_t kTxd = 0x20000;
constexpr uint32_t kTxdSize = 10240;
constexpr uint32_t kTxs = kTxd + kTxdSize;
constexpr uint32_t kTxsEntries = 32;
constexpr uint32_t kRx = 0x228F8;  // + 8 is a multiple of 128
constexpr uint32_t kRxEntries = 16;
constexpr uint32_t kIntMaskNormal = 0x10030E02;
constexpr MacAddress kStation = {0x02, 0x51, 0x37, 0x00, 0x00, 0x07};
constexpr MacAddress kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// A bare port on the wire: sends what a test gives it and records what reaches it.
class WireRecorder : public WirePort {
 public:
  explicit WireRecorder(Wire& wire) : wire_(wire), port_(wire.attach(this)) {}
  ~WireRecorder() override { wire_.detach(port_); }
  void frame_from_wire(const Frame& frame) override { frames.push_back({wire_.clock()->now(), -1, frame}); }
  void send(Frame frame) { wire_.send(port_, std::move(frame)); }
  std::vector<WireFrame> frames;

 private:
  Wire& wire_;
  int port_;
};

class Q7Bench : public ::testing::Test {
 protected:
  void SetUp() override { make(Q7Config{}); }
  void TearDown() override { EXPECT_EQ(q7->violations_text(), "") << "protocol violations"; }

  void make(Q7Config config) {
    peer.reset();
    q7.reset();
    memory = ByteMemory();
    q7 = std::make_unique<Q7Controller>(DeviceContext{&clock, &memory, &pin}, std::move(config));
    q7->connect(wire);
    peer = std::make_unique<Peer>(wire, PeerSettings{});
  }

  uint32_t reg(uint16_t offset) { return q7->read_register(offset); }
  void set(uint16_t offset, uint32_t value) { q7->write_register(offset, value); }

  // The controller reset and configured with the test's areas, receiving in MAC_CONTROL mode
  // (station address and broadcast by default), interrupts enabled and the link up.
  void bring_up(uint32_t mac_control = 0x24001CEF) {
    q7->config_write(CFG_COMMAND, 2, q7->config_read(CFG_COMMAND, 2) | CMD_MEMORY_SPACE | CMD_BUS_MASTER);
    set(REG_CONTROL, CONTROL_SOFT_RESET);
    clock.advance(kMillisecond);
    set(REG_INT_STATUS, 0xFFFFFFFF);
    set(REG_STATION_ADDR_LOW, uint32_t{kStation[2]} << 24 | uint32_t{kStation[3]} << 16 | uint32_t{kStation[4]} << 8 | kStation[5]);
    set(REG_STATION_ADDR_HIGH, uint32_t{kStation[0]} << 8 | kStation[1]);
    set(REG_RING_ADDR_HIGH, 0);
    set(REG_TXD_ADDR, kTxd);
    set(REG_TXS_ADDR, kTxs);
    set(REG_RX_ADDR, kRx);
    set(REG_TXD_SIZE, kTxdSize / 4);
    set(REG_TXS_SIZE, kTxsEntries);
    set(REG_RX_COUNT, kRxEntries);
    set(REG_MAX_FRAME, 1522);
    set(REG_TXD_PRODUCER, 0);
    set(REG_RX_CONSUMER, 0);
    set(REG_DMA_1580, 1);
    set(REG_DMA_15A0, 1);
    set(REG_INT_STATUS, 0x7FFFFFFF);
    set(REG_MAC_CONTROL, mac_control);
    set(REG_INT_MASK, kIntMaskNormal);
    clock.advance(q7->phy().settings().link_up_delay);
    ASSERT_TRUE(q7->phy().link_up());
    txd_next = 0;
    txs_next = 0;
    rx_next = 0;
  }

  // Queues one record as a driver would: header, frame bytes wrapping at the end, producer.
  void queue(const Frame& frame, uint32_t header_extra = 0) {
    memory.set_dword(kTxd + txd_next, static_cast<uint32_t>(frame.size()) | header_extra);
    uint32_t position = (txd_next + 4) % kTxdSize;
    for (uint8_t byte : frame) {
      *memory.at(kTxd + position) = byte;
      position = (position + 1) % kTxdSize;
    }
    memory.set_dword(kTxs + txs_next * 4, 0);
    txs_next = (txs_next + 1) % kTxsEntries;
    txd_next = (txd_next + 4 + ((static_cast<uint32_t>(frame.size()) + 3) & ~3u)) % kTxdSize;
    set(REG_TXD_PRODUCER, txd_next / 4);
  }

  uint32_t tx_status(uint32_t index) { return memory.dword(kTxs + index * 4); }
  uint32_t rx_status(uint32_t index) { return memory.dword(kRx + index * RX_ENTRY_SIZE); }
  Frame rx_frame(uint32_t index) {
    uint32_t length = std::min(rx_status(index) & STATUS_LENGTH, RX_FRAME_ROOM);
    const uint8_t* data = memory.at(kRx + index * RX_ENTRY_SIZE + RX_FRAME_OFFSET);
    return Frame(data, data + length);
  }
  // The driver's release of the entry at rx_next.
  void release() {
    memory.set_dword(kRx + rx_next * RX_ENTRY_SIZE, rx_status(rx_next) & ~STATUS_UPDATED);
    rx_next = (rx_next + 1) % kRxEntries;
    set(REG_RX_CONSUMER, rx_next);
  }

  // A frame of LENGTH bytes to DST with a recognisable payload.
  static Frame frame_to(const MacAddress& dst, size_t length, uint8_t seed = 0) {
    Frame frame(length);
    std::copy(dst.begin(), dst.end(), frame.begin());
    std::copy(kPeerMac.begin(), kPeerMac.end(), frame.begin() + 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    for (size_t i = 14; i < length; ++i) frame[i] = static_cast<uint8_t>(i * 7 + seed);
    return frame;
  }

  ManualClock clock;
  ByteMemory memory;
  RecordingPin pin;
  Wire wire{&clock};
  std::unique_ptr<Q7Controller> q7;
  std::unique_ptr<Peer> peer;
  uint32_t txd_next = 0;
  uint32_t txs_next = 0;
  uint32_t rx_next = 0;
};

}  // namespace vpc::testing
