// Helpers of the data-path tests.
#include "datapath_fixture.h"

#include <algorithm>

#include "datapath_receiver.h"
#include "vpc/devices/ethernet.h"

namespace q7test {

// Connects the simulated controller to a peer over a wire, plants receiver routines in guest
// memory and makes the packet calls of the data-path tests. The wire and the peer are built on
// first use, the peer asking for the wire and the wire for the controller; PowerOff takes them
// apart again. NewReceiver, SetAnswer and ArmCallback write into a receiver's own copy of the
// routine, and Calls, Frames and CallbackDone read back what it left there.
vpc::Wire& DatapathTest::wire() {
  if (!wire_) {
    wire_clock_.target = &machine().clock();
    wire_ = std::make_unique<vpc::Wire>(&wire_clock_);
    nic().connect(*wire_);
  }
  return *wire_;
}

vpc::Peer& DatapathTest::peer() {
  // peer_settings are handed over here, so a test has to change them before the first use.
  if (!peer_)
    peer_ = std::make_unique<vpc::Peer>(wire(), peer_settings);
  return *peer_;
}

void DatapathTest::InstallUp(const std::string& args) {
  // Called for its effect: the wire must be connected before Install for the driver to come up
  // with a link.
  peer();
  vpc::ProgramResult result = Install(args);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(result.resident) << result.stdout_text;
  ASSERT_NE(State().link_up, 0) << result.output;
  // Both logs start empty after the installation, so WritesOf and ControllerInterrupts report only
  // what the test causes.
  nic().clear_access_log();
  machine().clear_interrupt_log();
}

void DatapathTest::PowerOff() {
  Reboot();  // checks the guards; the controller detaches from the wire as it goes
  // The clock went with the machine. Without a target, whatever the peer or the wire still cancels
  // while being destroyed is ignored.
  wire_clock_.target = nullptr;
  // The peer was built on the wire, so it goes first.
  peer_.reset();
  wire_.reset();
}

namespace labels = q7guest::datapath_receiver_labels;
// A log entry is eight words. A callback slot is nine words of input and three of result, 18 + 6 =
// 24 bytes.
constexpr uint16_t kLogEntries = 40, kLogSize = 16, kCallbackSize = 24;

vpc::FarAddress Receiver::entry() const {
  return code + labels::entry;
}

Receiver DatapathTest::NewReceiver(Return style, bool clobber, uint16_t buffers) {
  Receiver r;
  // Each receiver gets its own copy of the routine, so options, answers and logs of several
  // receivers do not mix.
  r.code = machine().place(q7guest::datapath_receiver, sizeof q7guest::datapath_receiver);
  size_t bytes = size_t(buffers) * hw::RX_ENTRY_SIZE;
  r.buffer = machine().client_alloc(bytes);
  // Bit 0 asks for clobbering, bit 1 for the interrupt style of return; both together give 3.
  uint16_t options = (clobber ? 1 : 0) | (style == Return::Interrupt ? 2 : 0);
  machine().write16(r.code + labels::options, options);
  SetAnswer(r, r.buffer, hw::RX_ENTRY_SIZE);
  return r;
}

void DatapathTest::SetAnswer(const Receiver& r, vpc::FarAddress at, uint16_t stride) {
  // A far pointer in memory has the offset first and the segment two bytes above.
  machine().write16(r.code + labels::answer, at.offset);
  machine().write16(r.code + uint16_t(labels::answer + 2), at.segment);
  machine().write16(r.code + labels::stride, stride);
}

std::vector<ReceiverCall> DatapathTest::Calls(const Receiver& r) {
  std::vector<ReceiverCall> calls;
  // The receiver may have counted more calls than the log holds; the limit keeps the loop inside
  // its 40 entries.
  uint16_t count = std::min(machine().read16(r.code + labels::call_count), kLogEntries);
  for (uint16_t i = 0; i < count; ++i) {
    vpc::FarAddress at = r.code + uint16_t(labels::log + i * kLogSize);
    auto word = [&](uint16_t k) { return machine().read16(at + k); };
    // SI is logged at 6 and DS at 8, so they are swapped here into segment and offset.
    calls.push_back({word(0), word(2), word(4), {word(8), word(6)}, word(10), word(12), word(14)});
  }
  return calls;
}

std::vector<std::vector<uint8_t>> DatapathTest::Frames(const Receiver& r) {
  std::vector<std::vector<uint8_t>> frames;
  // Only calls with AX = 1 hand over a frame, with its address in DS:SI and its length in CX.
  for (const ReceiverCall& call : Calls(r))
    if (call.ax == 1)
      frames.push_back(machine().read_bytes(call.ds_si, call.cx));
  return frames;
}

void DatapathTest::ArmCallback(const Receiver& r, uint16_t which, const vpc::Registers& in) {
  vpc::FarAddress slot = r.code + uint16_t(labels::callbacks + which * kCallbackSize);
  // The leading 1 arms the slot. AX is copied as it stands, so IN must already hold the function
  // number.
  const uint16_t words[] = {1, in.ax(), in.bx(), in.cx(), in.dx(), in.si(), in.di(), in.ds, in.es};
  for (uint16_t i = 0; i < 9; ++i)
    machine().write16(slot + uint16_t(2 * i), words[i]);
}

CallbackResult DatapathTest::CallbackDone(const Receiver& r, uint16_t which) {
  vpc::FarAddress slot = r.code + uint16_t(labels::callbacks + which * kCallbackSize);
  // The results follow the nine input words, hence from byte 18.
  return {machine().read16(slot + 18), machine().read16(slot + 20), machine().read16(slot + 22)};
}

vpc::Registers DatapathTest::AccessType(uint8_t if_class, const std::vector<uint8_t>& type,
                                        vpc::FarAddress receiver, uint16_t if_type,
                                        uint8_t if_number) {
  vpc::Registers in = machine().client_registers();
  // The extra byte keeps the allocation from being empty when the type has no bytes.
  vpc::FarAddress type_at = machine().client_alloc(type.size() + 1);
  machine().write_bytes(type_at, type);
  in.set_bx(if_type);
  in.set_dl(if_number);
  in.ds = type_at.segment;
  in.set_si(type_at.offset);
  in.set_cx(uint16_t(type.size()));
  in.es = receiver.segment;
  in.set_di(receiver.offset);
  return CallPacket(CallAx(Function::ACCESS_TYPE, if_class), in);
}

uint16_t DatapathTest::Open(uint8_t if_class, const std::vector<uint8_t>& type,
                           const Receiver& r) {
  vpc::Registers out = AccessType(if_class, type, r.entry());
  EXPECT_FALSE(out.carry()) << "access_type DH=" << int(out.dh());
  return out.ax();
}

vpc::Registers DatapathTest::ReleaseType(uint16_t handle) {
  vpc::Registers in = machine().client_registers();
  in.set_bx(handle);
  return CallPacket(Function::RELEASE_TYPE, in);
}

vpc::Registers DatapathTest::SetRcvMode(uint16_t handle, uint16_t mode) {
  vpc::Registers in = machine().client_registers();
  in.set_bx(handle);
  in.set_cx(mode);
  return CallPacket(Function::SET_RCV_MODE, in);
}

vpc::Registers DatapathTest::SendPkt(const std::vector<uint8_t>& frame, vpc::FarAddress* at,
                                     int length) {
  vpc::FarAddress buffer = machine().client_alloc(frame.size() + 1);
  machine().write_bytes(buffer, frame);
  if (at)
    *at = buffer;
  vpc::Registers in = machine().client_registers();
  in.ds = buffer.segment;
  in.set_si(buffer.offset);
  // Only a negative LENGTH means the frame's real size; 0 is passed on as 0.
  in.set_cx(uint16_t(length < 0 ? frame.size() : size_t(length)));
  return CallPacket(Function::SEND_PKT, in);
}

void DatapathTest::Receive(const std::vector<vpc::Frame>& frames) {
  for (const vpc::Frame& f : frames)
    peer().send(f);
  // Time advances once, after the whole batch has been handed to the peer.
  machine().advance(2 * vpc::kMillisecond);
}

vpc::Frame EthernetFrame(uint16_t type_or_length, std::vector<uint8_t> payload) {
  // The minimum payload is 60 - 14 = 46 bytes; one byte gets 45 zeros, longer payloads stay as
  // they are.
  if (payload.size() < vpc::kMinFrameSize - vpc::kEthernetHeaderSize)
    payload.resize(vpc::kMinFrameSize - vpc::kEthernetHeaderSize, 0);
  return vpc::MakeEthernetFrame(vpc::kBroadcastMac, vpc::PeerSettings{}.mac, type_or_length,
                                payload);
}

std::vector<uint8_t> DatapathTest::ReadFar(FarPtr at, uint16_t offset, size_t size) {
  // The sum is cut to 16 bits and wraps within the segment: FFF0h + 20h gives 0010h.
  return machine().read_bytes({at.segment, uint16_t(at.offset + offset)}, size);
}

uint32_t DatapathTest::ReadFar32(FarPtr at, uint16_t offset) {
  return machine().read32({at.segment, uint16_t(at.offset + offset)});
}

std::vector<uint32_t> DatapathTest::WritesOf(uint16_t offset) {
  std::vector<uint32_t> values;
  for (const vpc::RegisterAccess& a : RegisterWrites())
    if (a.offset == offset)
      values.push_back(a.value);
  return values;
}

std::vector<vpc::InterruptRecord> DatapathTest::ControllerInterrupts() {
  std::vector<vpc::InterruptRecord> records;
  // Interrupts still being handled are left out.
  for (const vpc::InterruptRecord& r : machine().interrupt_log())
    if (r.line == q7_irq && r.completed)
      records.push_back(r);
  return records;
}

}  // namespace q7test
