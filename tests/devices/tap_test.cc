// Exchanges frames with the Linux network stack through the TAP backend, in a network namespace the test makes and removes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/devices/q7_bench.h"
#include "vpc/devices/tap.h"

namespace vpc::testing {
namespace {

constexpr Ipv4Address kKernelIp = {169, 254, 77, 1};
constexpr Ipv4Address kOurIp = {169, 254, 77, 2};
constexpr MacAddress kOurMac = {0x02, 0x51, 0x37, 0x00, 0x00, 0x99};
constexpr char kDevice[] = "q7tap0";

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace with a TAP device at 169.254.77.1/16, link up; removed again at the end.
class TapNamespace {
 public:
  TapNamespace() : name_("q7tap-" + std::to_string(getpid())) {}
  ~TapNamespace() {
    if (made_) Shell("ip netns del " + name_);
  }
  // Empty when ready, else the reason it cannot be.
  std::string make() {
    if (geteuid() != 0) return "needs root to make a network namespace";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
    if (!Shell("command -v ip")) return "the ip command (Debian package iproute2) is not installed";
    if (!Shell("ip netns add " + name_)) return "cannot make network namespace " + name_;
    made_ = true;
    std::string in = "ip -n " + name_ + " ";
    if (!Shell(in + "tuntap add dev " + kDevice + " mode tap") ||
        !Shell(in + "addr add 169.254.77.1/16 dev " + kDevice) || !Shell(in + "link set " + kDevice + " up"))
      return "cannot set up TAP device " + std::string(kDevice) + " in " + name_;
    return "";
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
};

// Polls the backend in real time (bounded) while virtual time moves on, until DONE holds.
// SEND runs at the start and again every 200 ms: the kernel drops what it sends until it has
// noticed the carrier of a freshly opened device, which can take up to a second.
template <typename Send, typename Done>
bool PollUntil(TapBackend& tap, ManualClock& clock, Send send, Done done) {
  for (int round = 0; round < 500; ++round) {
    if (round % 20 == 0) send();
    tap.poll();
    clock.advance(kMillisecond);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class Tap : public Q7Bench {
 protected:
  void SetUp() override {
    Q7Bench::SetUp();
    peer.reset();  // the kernel is the peer here
    std::string reason = netns.make();
    if (!reason.empty()) GTEST_SKIP() << "TAP test skipped: " << reason;
    std::string error;
    tap = TapBackend::open(wire, kDevice, netns.name(), &error);
    if (!tap) GTEST_SKIP() << "TAP test skipped: " << error;
  }
  void TearDown() override {
    tap.reset();
    Q7Bench::TearDown();
  }

  TapNamespace netns;
  std::unique_ptr<TapBackend> tap;
};

TEST_F(Tap, KernelAnswersAnArpRequest) {
  WireRecorder us(wire);
  std::optional<ArpPacket> reply;
  auto send = [&] { us.send(MakeArpRequest(kOurMac, kOurIp, kKernelIp)); };
  bool answered = PollUntil(*tap, clock, send, [&] {
    for (const WireFrame& sent : us.frames) {
      auto arp = ParseArp(sent.frame);
      if (arp && arp->operation == 2 && arp->sender_ip == kKernelIp) reply = arp;
    }
    return reply.has_value();
  });
  ASSERT_TRUE(answered) << "no ARP reply from the kernel; frames to host " << tap->frames_to_host()
                        << ", from host " << tap->frames_from_host();
  EXPECT_EQ(reply->target_mac, kOurMac);
  EXPECT_EQ(reply->target_ip, kOurIp);
  EXPECT_EQ(tap->frames_dropped(), 0u);
}

TEST_F(Tap, ControllerPingsTheKernel) {
  bring_up();
  auto send_arp = [&] { queue(MakeArpRequest(kStation, kOurIp, kKernelIp)); };
  ASSERT_TRUE(PollUntil(*tap, clock, send_arp, [&] { return q7->counters().rx_frames > 0; }));
  auto arp = ParseArp(rx_frame(0));
  ASSERT_TRUE(arp);
  std::optional<IcmpEcho> echo;
  auto send_echo = [&] { queue(MakeIcmpEchoRequest(arp->sender_mac, kStation, kOurIp, kKernelIp, 7, 1, {1, 2, 3, 4})); };
  ASSERT_TRUE(PollUntil(*tap, clock, send_echo, [&] {
    for (; rx_status(rx_next) & STATUS_UPDATED; release()) {
      Frame frame = rx_frame(rx_next);
      frame.resize(frame.size() - FCS_SIZE);
      if (auto e = ParseIcmpEcho(frame); e && e->type == 0) echo = e;
    }
    return echo.has_value();
  }));
  EXPECT_EQ(echo->src_ip, kKernelIp);
  EXPECT_EQ(echo->id, 7);
  EXPECT_EQ(echo->data, (std::vector<uint8_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace vpc::testing
