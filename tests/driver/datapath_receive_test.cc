// Receive delivery: classification, the choice of handle, the two-call upcall, the counters,
// bursts, the NetWare conversion, and receivers that misbehave or call back.
#include <cstdio>

#include "datapath_fixture.h"
#include "hw/regs.h"

namespace q7test {
namespace {

class ReceiveTest : public DatapathTest {};

// A frame of type or length TL whose bytes from offset 14 are FIRST, padded to 60 bytes.
vpc::Frame FrameWith(uint16_t tl, std::vector<uint8_t> first) {
  return EthernetFrame(tl, std::move(first));
}

// Which receiver a frame reaches, for a set of registrations made in order (9 first).
TEST_F(ReceiveTest, FrameGoesToTheHighestQualifyingHandle) {
  struct Registration {
    uint8_t if_class;
    std::vector<uint8_t> type;
  };
  struct Case {
    const char* name;
    std::vector<Registration> handles;
    vpc::Frame frame;
    int receiver;  // index into handles, or -1 for none (packets_lost)
  };
  const std::vector<Registration> ip_and_arp = {{1, {0x08, 0x00}}, {1, {0x08, 0x06}}};
  const Case cases[] = {
      {"IPv4 to 08 00", ip_and_arp, FrameWith(0x0800, {0x45}), 0},
      {"ARP to 08 06", ip_and_arp, FrameWith(0x0806, {}), 1},
      {"no type matches", ip_and_arp, FrameWith(0x86DD, {}), -1},
      {"1501 is a type", {{1, {0x05, 0xDD}}}, FrameWith(0x05DD, {}), 0},
      {"1500 is a length", {{1, {0x05, 0xDC}}}, FrameWith(0x05DC, {}), -1},
      {"1500 with class 11", {{11, {0xE0, 0xE0}}}, FrameWith(0x05DC, {0xE0, 0xE0}), 0},
      {"802.3 E0 E0 to class 11, not class 1",
       {{11, {0xE0, 0xE0}}, {1, {0xE0, 0xE0}}}, FrameWith(0x0040, {0xE0, 0xE0, 0x03}), 0},
      {"class 11 takes no Ethernet II frame", {{11, {}}}, FrameWith(0x0800, {}), -1},
      {"class 1 catch-all takes 802.3", {{1, {}}}, FrameWith(0x0040, {0xE0, 0xE0}), 0},
      {"catch-all below a class 11 that does not match",
       {{11, {0xF0, 0xF0}}, {1, {}}}, FrameWith(0x0040, {0xE0, 0xE0}), 1},
      {"class 11 match above the catch-all",
       {{11, {0xE0, 0xE0}}, {1, {}}}, FrameWith(0x0040, {0xE0, 0xE0}), 0},
      {"catch-all above a class 11 match",
       {{1, {}}, {11, {0xE0, 0xE0}}}, FrameWith(0x0040, {0xE0, 0xE0}), 0},
      {"9 (every frame) wins over 8 (08 00)",
       {{1, {}}, {1, {0x08, 0x00}}}, FrameWith(0x0800, {}), 0},
      {"9 (08 00) wins over 8 (every frame)",
       {{1, {0x08, 0x00}}, {1, {}}}, FrameWith(0x0800, {}), 0},
      {"the whole type must match", {{1, {0x08, 0x00, 0x46}}}, FrameWith(0x0800, {0x45}), -1},
      {"eight type bytes", {{1, {0x08, 0x00, 0x45, 0, 0, 0x2E, 0, 0}}},
       FrameWith(0x0800, {0x45, 0, 0, 0x2E}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallUp();
    std::vector<Receiver> receivers;
    for (const Registration& h : c.handles) {
      receivers.push_back(NewReceiver());
      Open(h.if_class, h.type, receivers.back());
    }
    Receive({c.frame});
    api::Statistics st = State().statistics;
    for (size_t i = 0; i < receivers.size(); ++i) {
      std::vector<ReceiverCall> calls = Calls(receivers[i]);
      if (int(i) != c.receiver) {
        EXPECT_TRUE(calls.empty()) << "receiver " << i;
        continue;
      }
      ASSERT_EQ(calls.size(), 2u);
      const ReceiverCall& first = calls[0];
      const ReceiverCall& second = calls[1];
      EXPECT_EQ(first.ax, 0);
      EXPECT_EQ(first.bx, 9 - i);
      EXPECT_EQ(first.cx, 60) << "the length without FCS";
      EXPECT_TRUE(first.carry());
      EXPECT_FALSE(first.interrupts());
      EXPECT_EQ(second.ax, 1);
      EXPECT_EQ(second.bx, 9 - i);
      EXPECT_EQ(second.cx, 60);
      EXPECT_FALSE(second.carry());
      EXPECT_FALSE(second.interrupts());
      EXPECT_EQ(second.ds_si, receivers[i].buffer);
      std::vector<std::vector<uint8_t>> frames = Frames(receivers[i]);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0], c.frame) << "byte for byte";
    }
    EXPECT_EQ(st.packets_in, c.receiver >= 0 ? 1u : 0u);
    EXPECT_EQ(st.bytes_in, c.receiver >= 0 ? 60u : 0u);
    EXPECT_EQ(st.packets_lost, c.receiver >= 0 ? 0u : 1u);
    EXPECT_EQ(st.errors_in, 0u);
    PowerOff();
  }
}

// Both calls work whichever return each uses; a refusal costs the second call.
TEST_F(ReceiveTest, UpcallReturnsAndRefusal) {
  struct Case {
    Return style;
    bool refuse;
    bool clobber;
  };
  const Case cases[] = {
      {Return::Far, false, false},      {Return::Interrupt, false, false},
      {Return::Far, true, false},       {Return::Interrupt, true, false},
      {Return::Far, false, true},       {Return::Interrupt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.style == Return::Far ? "far return" : "interrupt return") +
                 (c.refuse ? ", refusing" : "") + (c.clobber ? ", clobbering" : ""));
    InstallUp();
    Receiver r = NewReceiver(c.style, c.clobber);
    if (c.refuse)
      SetAnswer(r, {0, 0}, 0);
    Open(1, {}, r);
    // Three frames in one interrupt: the driver must come through each upcall intact.
    std::vector<vpc::Frame> frames = {FrameWith(0x0800, {1}), FrameWith(0x0800, {2}),
                                      FrameWith(0x0800, {3})};
    Receive(frames);
    api::DriverState s = State();
    EXPECT_EQ(Calls(r).size(), c.refuse ? 3u : 6u);
    EXPECT_EQ(s.statistics.packets_in, c.refuse ? 0u : 3u);
    EXPECT_EQ(s.statistics.packets_lost, c.refuse ? 3u : 0u);
    EXPECT_EQ(s.rx_next, 3);
    if (!c.refuse) {
      std::vector<std::vector<uint8_t>> got = Frames(r);
      ASSERT_EQ(got.size(), 3u);
      for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(got[i], frames[i]);
    }
    // The interrupted program got its registers back and the controller its causes.
    EXPECT_EQ(nic().peek_register(hw::REG_INT_MASK.offset), hw::INT_MASK_NORMAL);
    EXPECT_EQ(ControllerInterrupts().size(), 1u);
    PowerOff();
  }
}

// Every length from the shortest frame to the longest arrives whole and is counted once as
// delivered: a fault that takes frames of some lengths for errors or losses, or changes a byte
// of them, shows at one of these lengths.
TEST_F(ReceiveTest, EveryLengthArrivesWholeAndCountsOnce) {
  InstallUp();
  Receiver r = NewReceiver();
  SetAnswer(r, r.buffer, 0);  // the same buffer for every frame
  Open(1, {}, r);
  uint32_t frames = 0, bytes = 0;
  for (uint16_t length = vpc::kMinFrameSize; length <= api::ETHERNET_MTU; ++length) {
    std::vector<uint8_t> payload(length - vpc::kEthernetHeaderSize);
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = uint8_t(i * 7 + length);
    vpc::Frame frame = EthernetFrame(0x0800, payload);
    Receive({frame});
    ++frames;
    bytes += length;
    ASSERT_EQ(machine().read_bytes(r.buffer, length), frame) << "length " << length;
    api::Statistics st = State().statistics;
    ASSERT_EQ(st.packets_in, frames) << "length " << length;
    ASSERT_EQ(st.bytes_in, bytes) << "length " << length;
    ASSERT_EQ(st.packets_lost + st.errors_in, 0u) << "length " << length;
  }
}

// A buffer at offset 0 of its segment is a buffer, not a refusal.
TEST_F(ReceiveTest, BufferAtOffsetZeroIsAccepted) {
  InstallUp();
  Receiver r = NewReceiver();
  vpc::FarAddress buffer{uint16_t(r.buffer.linear() >> 4), 0};
  SetAnswer(r, buffer, 0);
  Open(1, {}, r);
  Receive({FrameWith(0x0800, {})});
  ASSERT_EQ(Calls(r).size(), 2u);
  EXPECT_EQ(Calls(r)[1].ds_si, buffer);
  EXPECT_EQ(State().statistics.packets_in, 1u);
}

// Entries with an error or an impossible length are counted and released; the next frame is
// delivered normally.
TEST_F(ReceiveTest, BadEntriesCountAsErrors) {
  struct Case {
    bool clear_ok;
    std::optional<uint16_t> length;
    bool delivered;
    uint16_t cx;
  };
  const Case cases[] = {
      {true, {}, false, 0},   {false, 47, false, 0},    {false, 48, true, 44},
      {false, 1528, true, 1524}, {false, 1529, false, 0}, {false, 1536, false, 0},
      {false, 1537, false, 0}, {false, 2047, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("OK clear " + std::to_string(c.clear_ok) + " length " +
                 std::to_string(c.length.value_or(0)));
    InstallUp();
    Receiver r = NewReceiver();
    Open(1, {}, r);
    nic().faults().rx_bad_status_count = 1;
    nic().faults().rx_clear_ok = c.clear_ok;
    nic().faults().rx_length = c.length;
    std::vector<uint8_t> payload(1514 - 14, 0x5A);
    Receive({FrameWith(0x0800, payload), FrameWith(0x0806, {})});
    api::Statistics st = State().statistics;
    EXPECT_EQ(st.errors_in, c.delivered ? 0u : 1u);
    EXPECT_EQ(st.packets_in, c.delivered ? 2u : 1u);
    EXPECT_EQ(st.packets_lost, 0u);
    std::vector<std::vector<uint8_t>> frames = Frames(r);
    ASSERT_EQ(frames.size(), c.delivered ? 2u : 1u);
    if (c.delivered) {
      EXPECT_EQ(Calls(r)[0].cx, c.cx);
    }
    EXPECT_EQ(frames.back()[13], 0x06) << "the frame behind it";
    EXPECT_EQ(State().rx_next, 2);
    PowerOff();
  }
}

// Sixteen frames that arrive together are delivered in one interrupt, which leaves rx_next
// where it started. Also measures the driver's instructions per frame.
TEST_F(ReceiveTest, BurstOfSixteenInOneInterrupt) {
  InstallUp();
  Receiver r = NewReceiver(Return::Far, false, 17);
  Open(1, {0x08, 0x00}, r);
  int range = machine().count_range(ImageBegin(), ImageEnd());

  auto burst = [&](int n) {
    std::vector<vpc::Frame> frames;
    for (int i = 0; i < n; ++i)
      frames.push_back(FrameWith(0x0800, {uint8_t(i)}));
    machine().clear_interrupt_log();
    uint64_t before = machine().range_instructions(range);
    Receive(frames);
    return machine().range_instructions(range) - before;
  };
  uint64_t one = burst(1);
  uint16_t start = State().rx_next;
  uint64_t sixteen = burst(16);
  EXPECT_EQ(ControllerInterrupts().size(), 1u);
  EXPECT_EQ(State().rx_next, start);
  EXPECT_EQ(State().statistics.packets_in, 17u);
  std::vector<std::vector<uint8_t>> frames = Frames(r);
  ASSERT_EQ(frames.size(), 17u);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(frames[1 + i][14], i);
  std::printf("[ measure  ] receive: %llu driver instructions for one frame in its interrupt, "
              "%llu per frame in a burst of 16\n",
              (unsigned long long)one, (unsigned long long)((sixteen - one) / 15));
}

// The NetWare conversion on receive: raw 802.3 IPX becomes type 0x8137, a genuine 0x8137
// becomes 0x8138; without -n both arrive unchanged.
TEST_F(ReceiveTest, NetwareConversion) {
  struct Case {
    std::string args;
    vpc::Frame frame;
    int receiver;  // 0: class 1 for 81 37, 1: class 1 for 81 38, 2: class 11 catch-all
    uint8_t byte12, byte13;
  };
  const vpc::Frame raw_ipx = FrameWith(0x0026, {0xFF, 0xFF, 0x00, 0x26});
  const vpc::Frame genuine = FrameWith(0x8137, {0xFF, 0xFF, 0x00, 0x26});
  const vpc::Frame llc = FrameWith(0x0026, {0xE0, 0xE0, 0x03});
  const Case cases[] = {
      {"-n 0x60", raw_ipx, 0, 0x81, 0x37},
      {"-n 0x60", genuine, 1, 0x81, 0x38},
      {"-n 0x60", llc, 2, 0x00, 0x26},
      {"0x60", raw_ipx, 2, 0x00, 0x26},
      {"0x60", genuine, 0, 0x81, 0x37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " type/length " + std::to_string(c.frame[12] << 8 | c.frame[13]));
    InstallUp(c.args);
    Receiver receivers[3] = {NewReceiver(), NewReceiver(), NewReceiver()};
    Open(1, {0x81, 0x37}, receivers[0]);
    Open(1, {0x81, 0x38}, receivers[1]);
    Open(11, {}, receivers[2]);
    Receive({c.frame});
    for (int i = 0; i < 3; ++i) {
      std::vector<std::vector<uint8_t>> frames = Frames(receivers[i]);
      if (i != c.receiver) {
        EXPECT_TRUE(frames.empty()) << i;
        continue;
      }
      ASSERT_EQ(frames.size(), 1u) << i;
      vpc::Frame expected = c.frame;
      expected[12] = c.byte12;
      expected[13] = c.byte13;
      EXPECT_EQ(frames[0], expected);
    }
    PowerOff();
  }
}

// Receivers may call the packet interface from inside the upcall: a release from the first
// call takes effect for the next frame while the frame in hand is still completed, and a reply
// sent from the second call reaches the wire.
TEST_F(ReceiveTest, ReceiverCallsBack) {
  InstallUp();
  Receiver echo = NewReceiver(Return::Interrupt, /*clobber=*/true);
  Receiver other = NewReceiver();
  uint16_t handle = Open(1, {0x08, 0x00}, echo);
  Open(1, {}, other);
  vpc::Frame reply_frame = FrameWith(0x0800, {0xEC, 0x40});
  vpc::FarAddress reply = machine().client_alloc(reply_frame.size());
  machine().write_bytes(reply, reply_frame);
  vpc::Registers release = machine().client_registers();
  release.set_ax(CallAx(Function::RELEASE_TYPE));
  release.set_bx(handle);
  ArmCallback(echo, 0, release);
  vpc::Registers send = machine().client_registers();
  send.set_ax(CallAx(Function::SEND_PKT));
  send.ds = reply.segment;
  send.set_si(reply.offset);
  send.set_cx(uint16_t(reply_frame.size()));
  ArmCallback(echo, 1, send);
  wire().clear_log();
  Receive({FrameWith(0x0800, {1}), FrameWith(0x0800, {2})});

  EXPECT_FALSE(CallbackDone(echo, 0).carry()) << "release_type from the first call";
  EXPECT_FALSE(CallbackDone(echo, 1).carry()) << "send_pkt from the second call";
  EXPECT_EQ(Frames(echo).size(), 1u) << "the frame in hand is completed";
  EXPECT_EQ(Frames(other).size(), 1u) << "the next one goes to the remaining handle";
  bool sent = false;
  for (const vpc::WireFrame& f : wire().log())
    sent |= f.frame == reply_frame;
  EXPECT_TRUE(sent);
  EXPECT_EQ(State().statistics.packets_in, 2u);
  EXPECT_EQ(State().handle_table[handle].in_use, 0);
}

// The stack a receiver gets at the upcall (printed), which must be at least 1 KB.
TEST_F(ReceiveTest, StackLeftToTheReceiver) {
  InstallUp();
  Receiver r = NewReceiver();
  Open(1, {}, r);
  Receive({FrameWith(0x0800, {})});
  std::vector<ReceiverCall> calls = Calls(r);
  ASSERT_EQ(calls.size(), 2u);
  uint16_t bottom = Symbol("__stack_bottom").offset;
  for (const ReceiverCall& call : calls)
    EXPECT_EQ(call.ss, segment());
  unsigned left = calls[0].sp - bottom;
  std::printf("[ measure  ] stack left to a receiver at the upcall: %u bytes (first call), "
              "%u (second call)\n",
              left, unsigned(calls[1].sp - bottom));
  EXPECT_GE(left, 1024u);
}

}  // namespace
}  // namespace q7test
