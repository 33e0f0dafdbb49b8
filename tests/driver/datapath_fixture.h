// Helpers of the data-path tests: a wire with a peer, guest receivers written on the host side,
// packet-interface calls with their buffers, and the DMA areas as the driver left them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "hw/rings.h"
#include "vpc/devices/wire.h"

namespace q7test {

// The wire and the peer live on the machine's clock but must outlive the controller, which
// detaches from the wire when the machine destroys it: they reach the clock through this,
// which forgets it when the machine goes.
class ForwardingClock : public vpc::Clock {
 public:
  vpc::Clock* target = nullptr;
  vpc::VirtualTime now() const override { return target ? target->now() : 0; }
  EventId schedule(vpc::VirtualTime at, std::function<void()> event) override {
    return target ? target->schedule(at, std::move(event)) : 0;
  }
  void cancel(EventId id) override {
    if (target)
      target->cancel(id);
  }
};

// How a guest receiver returns from each call.
enum class Return { Far, Interrupt };

// One upcall as the receiver saw it.
struct ReceiverCall {
  uint16_t ax, bx, cx;
  vpc::FarAddress ds_si;
  uint16_t flags;  // at entry
  uint16_t sp, ss;  // at entry: the far return address on top
  bool carry() const { return flags & vpc::cpu_flags::kCarry; }
  bool interrupts() const { return flags & vpc::cpu_flags::kInterrupt; }
};

// A guest receiver (datapath_receiver.S): a copy of the routine of its own, and the buffers it
// answers with, one per frame.
struct Receiver {
  vpc::FarAddress code;
  vpc::FarAddress buffer;  // the first buffer
  vpc::FarAddress entry() const;
};

// What a callback's packet call returned.
struct CallbackResult {
  uint16_t ax, flags, dx;
  bool carry() const { return flags & vpc::cpu_flags::kCarry; }
};

// A broadcast frame from the peer with this type/length field and payload (padded to 60 bytes).
vpc::Frame EthernetFrame(uint16_t type_or_length, std::vector<uint8_t> payload = {});

class DatapathTest : public DriverFixture {
 protected:
  vpc::PeerSettings peer_settings;

  // The wire (made and connected to the controller at first use) and its peer.
  vpc::Wire& wire();
  vpc::Peer& peer();

  // Installs q7 (wire connected) and expects it resident with the link up.
  void InstallUp(const std::string& args = "0x60");
  // Machine, controller, wire and peer go; the next use builds them again from the settings.
  void PowerOff();
  void TearDown() override { PowerOff(); }

  // A receiver with fresh buffers (writable for the driver) for BUFFERS frames.
  Receiver NewReceiver(Return style = Return::Far, bool clobber = false, uint16_t buffers = 3);
  // Its first call answers AT from now on, moving on by STRIDE after each answer (0000:0000
  // with stride 0 refuses every frame).
  void SetAnswer(const Receiver& r, vpc::FarAddress at, uint16_t stride);
  std::vector<ReceiverCall> Calls(const Receiver& r);
  // The frames that second calls handed over, as the buffers hold them now.
  std::vector<std::vector<uint8_t>> Frames(const Receiver& r);
  // Arms one packet call made from inside the receiver's next call with AX = WHICH; its
  // result comes back through CallbackDone.
  void ArmCallback(const Receiver& r, uint16_t which, const vpc::Registers& in);
  CallbackResult CallbackDone(const Receiver& r, uint16_t which);

  // access_type: class AL, the type bytes, the receiver; returns the registers (AX = handle).
  vpc::Registers AccessType(uint8_t if_class, const std::vector<uint8_t>& type,
                            vpc::FarAddress receiver, uint16_t if_type = 0xFFFF,
                            uint8_t if_number = 0);
  // access_type for R's routine; expects success and returns the handle.
  uint16_t Open(uint8_t if_class, const std::vector<uint8_t>& type, const Receiver& r);
  vpc::Registers ReleaseType(uint16_t handle);
  vpc::Registers SetRcvMode(uint16_t handle, uint16_t mode);
  // send_pkt of FRAME from fresh client memory (writable for the driver, which may convert
  // it), with CX = its size or LENGTH; the buffer's address through AT when given.
  vpc::Registers SendPkt(const std::vector<uint8_t>& frame, vpc::FarAddress* at = nullptr,
                         int length = -1);

  // Lets the peer's frames in: sends them now, then lets 2 ms of virtual time pass.
  void Receive(const std::vector<vpc::Frame>& frames);

  // Bytes of the DMA region the driver placed, at a CPU far pointer of its state.
  std::vector<uint8_t> ReadFar(FarPtr at, uint16_t offset, size_t size);
  uint32_t ReadFar32(FarPtr at, uint16_t offset);

  // Writes of one controller register seen since the log was last cleared.
  std::vector<uint32_t> WritesOf(uint16_t offset);

  // The interrupts of the controller's line completed since the log was last cleared.
  std::vector<vpc::InterruptRecord> ControllerInterrupts();

  // The driver's resident image as a linear range, for counting its own instructions.
  uint32_t ImageBegin() const { return uint32_t(segment()) * 16 + 0x100; }
  uint32_t ImageEnd() const { return uint32_t(segment()) * 16 + Symbol("__resident_end").offset; }

 private:
  ForwardingClock wire_clock_;
  std::unique_ptr<vpc::Wire> wire_;
  std::unique_ptr<vpc::Peer> peer_;
};

}  // namespace q7test
