// pktping through q7 against the Linux kernel: a network namespace with a TAP device that the test makes and removes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <regex>

#include "tests/e2e/e2e.h"

namespace {

using e2e::Contains;

// Lets the demo talk to a real network stack and checks the answers on the screen, against the
// device's own address and in the capture. The fixture builds the namespace and device before the
// test, which hands both names to vpc, and deletes them afterwards. Where the setup cannot be
// made, the test is skipped, not failed. The device name can be fixed because the device lives
// inside a namespace named after the process.
constexpr char kDevice[] = "q7e2e0";

// A network namespace with the TAP device kDevice at 169.254.0.1/16, link up, IPv6 off (so that
// the kernel sends nothing of its own accord); removed again at the end.
class KernelPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = Make();
    if (!reason.empty()) GTEST_SKIP() << "the kernel as a peer is not tested: " << reason;
  }
  // Runs even after SetUp has skipped the test, so made_ decides whether there is a namespace to
  // delete. The TAP device goes with it.
  void TearDown() override {
    if (made_) e2e::Shell("ip netns del " + netns_);
  }

  // Returns an empty string on success, otherwise the reason that SetUp shows when it skips.
  std::string Make() {
    if (geteuid() != 0) return "it needs root to make a network namespace";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
    if (e2e::Shell("command -v ip").exit_code != 0) return "the ip command (Debian package iproute2) is not installed";
    e2e::Run add = e2e::Shell("ip netns add " + netns_);
    if (add.exit_code != 0) return "cannot make network namespace " + netns_ + ": " + add.output;
    // Set before the device is configured, so that TearDown also removes a namespace whose later
    // setup failed.
    made_ = true;
    const std::string in = "ip -n " + netns_ + " ";
    // The order matters: IPv6 is turned off before the link comes up, or the kernel could send
    // IPv6 frames that CaptureProblems reports as neither ARP nor ICMP over IPv4.
    for (const std::string& step :
         {in + "tuntap add dev " + kDevice + " mode tap",
          "ip netns exec " + netns_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
          in + "addr add 169.254.0.1/16 dev " + kDevice, in + "link set " + kDevice + " up"}) {
      e2e::Run run = e2e::Shell(step);
      if (run.exit_code != 0) return "cannot set up " + std::string(kDevice) + " in " + netns_ + " (" + step + "): " + run.output;
    }
    return "";
  }

  // The kernel's Ethernet address for the device, in the capitals pktping prints.
  std::string KernelMac() {
    std::smatch m;
    // Kept in a variable because the matches in m point into this string.
    std::string link = e2e::Shell("ip -n " + netns_ + " link show " + kDevice).output;
    // Six pairs of hex digits and five colons make 17 characters.
    if (!std::regex_search(link, m, std::regex("link/ether ([0-9a-f:]{17})"))) return "";
    std::string mac = m[1].str();
    for (char& c : mac) c = char(std::toupper(static_cast<unsigned char>(c)));
    return mac;
  }

  const std::string netns_ = "q7e2e-" + std::to_string(getpid());
  bool made_ = false;
};

TEST_F(KernelPeerTest, PktpingThroughQ7IsAnsweredByTheKernelEveryTime) {
  const std::string pcap = (std::filesystem::path(::testing::TempDir()) / ("q7-kernel-" + netns_ + ".pcap")).string();
  e2e::Run demo = e2e::Vpc("demo --tap " + std::string(kDevice) + " --netns " + netns_ + " --count 3 --pcap " + pcap);
  ASSERT_EQ(demo.exit_code, 0) << demo.output;
  EXPECT_TRUE(Contains(demo.output, "TAP device q7e2e0 in network namespace " + netns_)) << demo.output;
  std::string mac = KernelMac();
  ASSERT_FALSE(mac.empty());
  EXPECT_TRUE(Contains(demo.output, "|169.254.0.1 is at " + mac + " ")) << "the kernel answered the ARP request\n"
                                                                        << demo.output;
  for (int seq = 1; seq <= 3; seq++)
    EXPECT_TRUE(Contains(demo.output, "|Reply from 169.254.0.1: seq=" + std::to_string(seq) + " time=")) << seq;
  EXPECT_TRUE(Contains(demo.output, "|3 sent, 3 received, 0 lost;")) << demo.output;

  if (e2e::HaveTshark()) {
    size_t frames = 0;
    std::vector<std::string> problems = e2e::CaptureProblems(pcap, &frames);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    // Two ARP frames and three requests with their replies make 8. It is a lower bound because the
    // kernel may add ARP requests of its own.
    EXPECT_GE(frames, 8u) << "ARP both ways, three echo requests and the kernel's replies";
  }
  std::filesystem::remove(pcap);
}

}  // namespace
