// An interrupt at every instruction boundary of send_pkt and of the interrupt handler: a frame
// that arrives, or another device on the shared line that asserts, at any one instruction of
// them changes nothing of the outcome but the order: the frame sent goes out intact, every
// frame received is delivered exactly once, the other device's interrupt reaches its handler,
// and the driver is idle afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "driver_fixture.h"
#include "vpc/devices/ethernet.h"
#include "vpc/devices/wire.h"

namespace {

using api::CallAx;
using api::Function;
using vpc::FarAddress;
using vpc::Frame;
using vpc::Registers;

class BoundaryInterruptTest : public q7test::DriverFixture {
 protected:
  void SetUp() override {
    machine_config.timer_tick = false;
    nic().set_access_log(false);
    vpc::WireSettings settings;
    settings.keep_log = false;
    settings.pad_short_frames = false;
    wire_ = std::make_unique<vpc::Wire>(&machine().clock(), settings);
    nic().connect(*wire_);
    wire_->observe([this](const vpc::WireFrame& f) { on_wire.push_back(f.frame); });
    // Another device on the line, with its own driver in the chain before q7's: it acknowledges
    // its device and ends the interrupt.
    other_ = &AddSharedLineDevice();
    HookSharedLineDriver(*other_);
    ASSERT_TRUE(Install("0x60").resident);
    buffer_ = machine().client_alloc(1536);
    FarAddress receiver = machine().host_routine([this](Registers& r) {
      if (r.ax() == 0) {
        r.es = buffer_.segment;
        r.set_di(buffer_.offset);
      } else {
        received.push_back(machine().read_bytes(buffer_, r.cx()));
      }
    });
    Registers in = machine().client_registers();
    in.es = receiver.segment;
    in.set_di(receiver.offset);
    in.set_bx(0xFFFF);
    in.set_cx(0);
    ASSERT_FALSE(CallPacket(CallAx(Function::ACCESS_TYPE, api::CLASS_ETHERNET_II), in).carry());
    frame_at_ = machine().client_alloc(1514);
    Settle();
  }
  // The machine goes first: the controller detaches from the wire as it goes.
  void TearDown() override {
    Reboot();
    wire_.reset();
  }

  // Frame NUMBER of a kind: from the wire, or to be sent.
  static Frame MakeFrame(uint16_t type, uint32_t number) {
    std::vector<uint8_t> payload(46 + number % 50);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(number * 7 + i);
    return vpc::MakeEthernetFrame(vpc::kBroadcastMac, {0x02, 0, 0, 0, 0, uint8_t(type)}, type, payload);
  }
  Registers SendPkt(const Frame& frame) {
    machine().write_bytes(frame_at_, frame);
    Registers in = machine().client_registers();
    in.ds = frame_at_.segment;
    in.set_si(frame_at_.offset);
    in.set_cx(uint16_t(frame.size()));
    return CallPacket(Function::SEND_PKT, in);
  }
  // Everything in flight done: transmissions, interrupts.
  void Settle() {
    machine().advance(2 * vpc::kMillisecond);
    on_wire.clear();
    received.clear();
    acknowledged_ = other_->acknowledgements();
  }
  // The driver idle, nothing pending anywhere.
  void ExpectIdle(const std::string& where) {
    EXPECT_EQ(IsrBusy(), 0) << where;
    EXPECT_EQ(machine().pic_in_service(false) | machine().pic_in_service(true), 0) << where;
    EXPECT_FALSE(nic().interrupt_asserted()) << where;
    EXPECT_FALSE(other_->asserted()) << where;
    EXPECT_EQ(nic().ring_state().rx_filled, 0u) << where;
    for (const vpc::InterruptRecord& r : machine().interrupt_log()) EXPECT_TRUE(r.completed) << where;
    machine().clear_interrupt_log();
  }
  // What happens at the boundary: a frame from the wire, or the other device's interrupt.
  std::function<void()> Event(bool frame, uint32_t number) {
    if (frame) return [this, number] { nic().frame_from_wire(MakeFrame(0x0800, number)); };
    return [this] { other_->assert_line(); };
  }
  void ExpectEventHandled(bool frame, uint32_t number, const std::string& where) {
    if (frame) {
      ASSERT_EQ(received.size(), 1u) << where;
      EXPECT_EQ(received[0], MakeFrame(0x0800, number)) << where;
    } else {
      EXPECT_EQ(other_->acknowledgements(), acknowledged_ + 1) << where;
      EXPECT_TRUE(received.empty()) << where;
    }
  }

  std::vector<Frame> on_wire;
  std::vector<Frame> received;

 private:
  std::unique_ptr<vpc::Wire> wire_;
  vpc::SharedLineDevice* other_ = nullptr;
  FarAddress buffer_, frame_at_;
  uint64_t acknowledged_ = 0;
};

// send_pkt, with the event at each of its instructions (from the INT to the IRET); interrupts
// are disabled in the call, so the interrupt is taken as it returns.
TEST_F(BoundaryInterruptTest, SendPktWithAnInterruptAtEveryBoundary) {
  SendPkt(MakeFrame(0x0806, 0));  // a status to reclaim in every later call
  Settle();
  SendPkt(MakeFrame(0x0806, 1));
  uint64_t length = machine().last_call().instructions + machine().last_call().rep_iterations;
  Settle();
  ASSERT_GT(length, 100u);
  for (bool frame : {true, false}) {
    for (uint64_t k = 0; k <= length; ++k) {
      std::string where = std::string(frame ? "frame" : "other device") + " at boundary " + std::to_string(k);
      uint32_t number = uint32_t(k + 2);
      machine().at_instruction(k, Event(frame, number));
      Registers out = SendPkt(MakeFrame(0x0806, number));
      EXPECT_FALSE(out.carry()) << where;
      machine().advance(vpc::kMillisecond);
      ASSERT_EQ(on_wire.size(), 1u) << where;
      EXPECT_EQ(on_wire[0], MakeFrame(0x0806, number)) << where;
      ExpectEventHandled(frame, number, where);
      ExpectIdle(where);
      Settle();
    }
  }
  api::Statistics s = State().statistics;
  EXPECT_EQ(s.errors_in, 0u);
  EXPECT_EQ(s.errors_out, 0u);
  EXPECT_EQ(s.packets_lost, 0u);
}

// The interrupt handler delivering a frame, with a second event at each of its instructions,
// through its exit path (the mask written again, the busy byte, the end of interrupt, IRET):
// nothing is lost in the windows between them.
TEST_F(BoundaryInterruptTest, InterruptHandlerWithAnInterruptAtEveryBoundary) {
  machine().clear_interrupt_log();
  nic().frame_from_wire(MakeFrame(0x0800, 0));
  machine().advance(vpc::kMillisecond);
  ASSERT_EQ(machine().interrupt_log().size(), 1u);
  const vpc::ExecutionCounts& cost = machine().interrupt_log()[0].cost;
  uint64_t length = cost.instructions + cost.rep_iterations;
  Settle();
  ASSERT_GT(length, 100u);
  for (bool frame : {true, false}) {
    for (uint64_t k = 0; k <= length; ++k) {
      std::string where = std::string(frame ? "frame" : "other device") + " at boundary " + std::to_string(k);
      uint32_t number = uint32_t(k + 1);
      machine().at_instruction(k, Event(frame, number));
      nic().frame_from_wire(MakeFrame(0x0800, 0));
      machine().advance(vpc::kMillisecond);
      ASSERT_FALSE(received.empty()) << where;
      EXPECT_EQ(received[0], MakeFrame(0x0800, 0)) << where;
      received.erase(received.begin());
      ExpectEventHandled(frame, number, where);
      ExpectIdle(where);
      Settle();
    }
  }
  api::Statistics s = State().statistics;
  EXPECT_EQ(s.errors_in, 0u);
  EXPECT_EQ(s.packets_lost, 0u);
}

}  // namespace
