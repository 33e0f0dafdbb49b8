// pktstat and pktping inside the virtual PC, against q7 and the wire's built-in peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "vpc/devices/ethernet.h"
#include "vpc/devices/wire.h"

namespace {

using api::CallAx;
using api::Function;
using vpc::ProgramResult;

const vpc::MacAddress kStation = {0x02, 0x51, 0x37, 0x00, 0x00, 0x02};
const vpc::Ipv4Address kOwnIp = {192, 168, 7, 2};
constexpr uint32_t kConventionalMemoryEnd = 0xA0000;

// DOS text mode writes CR LF; the expectations are written with LF alone.
std::string Text(const std::string& dos) {
  std::string text;
  std::copy_if(dos.begin(), dos.end(), std::back_inserter(text), [](char c) { return c != '\r'; });
  return text;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// pktping's round trips (in milliseconds, as it prints them), in order.
std::vector<double> RoundTrips(const std::string& text) {
  std::vector<double> times;
  static const std::regex kTime("time=([0-9]+\\.[0-9]{3}) ms");
  for (std::sregex_iterator it(text.begin(), text.end(), kTime), end; it != end; ++it)
    times.push_back(std::stod((*it)[1]));
  return times;
}

// TEXT with every time of pktping's as T.
std::string WithoutTimes(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+\\.[0-9]{3}(?= ms|/)"), "T");
}

class ToolsTest : public q7test::DriverFixture {
 protected:
  ToolsTest() {
    machine_config.program_path = {Q7_DRIVER_DIR, Q7_GUEST_DIR, Q7_TOOLS_DIR};
    q7_config.eeprom_address = kStation;
    // A pktping run takes a few hundred thousand instructions; a tool that hangs fails fast.
    machine_config.instruction_limit = 50'000'000;
  }

  // The peer on the wire first, then q7 at VECTOR.
  void InstallWithPeer(vpc::PeerSettings settings = {}, const std::string& vector = "0x60") {
    wire_ = std::make_unique<vpc::Wire>(&machine().clock());
    nic().connect(*wire_);
    peer_ = std::make_unique<vpc::Peer>(*wire_, settings);
    ProgramResult r = Install(vector);
    ASSERT_TRUE(r.resident) << r.output;
    // The tools load above the driver and hand it their buffers (and receive buffers) there.
    uint32_t driver_end = 0;
    for (const auto& [begin, end] : machine().blocks_of(r.psp))
      driver_end = std::max(driver_end, end);
    machine().allow_writes(driver_end, kConventionalMemoryEnd);
  }

  // The peer goes while the clock runs; the machine (and the controller with it, which
  // detaches from the wire) before the wire, once no frame is left in flight on it.
  void PowerOff() {
    peer_.reset();
    if (wire_)
      machine().advance(vpc::kMillisecond);
    Reboot();
    wire_.reset();
  }
  void TearDown() override { PowerOff(); }

  ProgramResult Run(const std::string& command) {
    ProgramResult r = machine().run(command);
    r.stdout_text = Text(r.stdout_text);
    return r;
  }

  // Removal succeeds only when no handle is left open.
  void ExpectRemovable() {
    ProgramResult r = Run("q7 -u 0x60");
    EXPECT_TRUE(Contains(r.stdout_text, "Uninstall completed.")) << r.stdout_text;
    EXPECT_EQ(machine().vector(q7test::kPacketVector), vpc::FarAddress{});
  }

  // Frames the controller put on the wire.
  std::vector<vpc::Frame> Sent() const {
    std::vector<vpc::Frame> frames;
    for (const vpc::WireFrame& f : peer_->arrived())
      frames.push_back(f.frame);
    return frames;
  }

  std::unique_ptr<vpc::Wire> wire_;
  std::unique_ptr<vpc::Peer> peer_;
};

// ---- pktstat -------------------------------------------------------------------------------

TEST_F(ToolsTest, PktstatShowsEverythingTheDriverReports) {
  InstallWithPeer();
  ProgramResult r = Run("pktstat 0x60");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text,
            "Packet driver at interrupt 0x60\n"
            "driver_info     name q7, version 1\n"
            "                class 1 (Ethernet II), type 0x00FF, number 0\n"
            "                functionality 6 (basic, high-performance, extended)\n"
            "get_parameters  revision 1.9, length 14, addr_len 6, mtu 1514,\n"
            "                multicast_aval 96, rcv_bufs 0, xmt_bufs 0, int_num 0x73\n"
            "get_address     02:51:37:00:00:02\n"
            "get_rcv_mode    3 (own address and broadcast)\n"
            "get_statistics  packets_in   0            packets_out  0\n"
            "                bytes_in     0            bytes_out    0\n"
            "                errors_in    0            errors_out   0\n"
            "                packets_lost 0\n");
  ExpectRemovable();
}

TEST_F(ToolsTest, PktstatFindsTheFirstSignedVectorAndReadsLiveCounters) {
  InstallWithPeer({}, "0x65");
  ASSERT_EQ(Run("pktping -c 2 192.168.7.1 192.168.7.2").exit_code, 0);
  ProgramResult r = Run("pktstat");
  EXPECT_EQ(r.exit_code, 0);
  // An ARP reply and two echo replies came in: 60 + 2 x 74 bytes. (The sent side counts a
  // frame only once the driver reclaims it at a later send, so it lags by one.)
  EXPECT_TRUE(Contains(r.stdout_text, "Packet driver at interrupt 0x65\n")) << r.stdout_text;
  EXPECT_TRUE(Contains(r.stdout_text, "get_statistics  packets_in   3 ")) << r.stdout_text;
  EXPECT_TRUE(Contains(r.stdout_text, "                bytes_in     208 ")) << r.stdout_text;
}

TEST_F(ToolsTest, PktstatWithoutADriverOrWithBadArguments) {
  struct Case {
    std::string command;
    int exit_code;
    std::string output;  // the first line
  };
  const std::vector<Case> cases = {
      {"pktstat", 2, "pktstat: no packet driver found at interrupts 0x60 to 0x80\n"},
      {"pktstat 61", 2, "pktstat: no packet driver at interrupt 0x61\n"},
      {"pktstat 0x5F", 1, "usage: pktstat [int]\n"},
      {"pktstat 0x81", 1, "usage: pktstat [int]\n"},
      {"pktstat 60x", 1, "usage: pktstat [int]\n"},
      {"pktstat 60 61", 1, "usage: pktstat [int]\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r = Run(c.command);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
    EXPECT_EQ(r.stdout_text.substr(0, r.stdout_text.find('\n') + 1), c.output) << c.command;
  }
}

// ---- pktping -------------------------------------------------------------------------------

TEST_F(ToolsTest, PktpingGetsEveryEchoAnsweredByThePeer) {
  InstallWithPeer();
  vpc::FarAddress ctrl_c = machine().vector(0x23);
  ProgramResult r = Run("pktping -c 3 -t 9 192.168.7.1 192.168.7.2 0x60");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(WithoutTimes(r.stdout_text),
            "pktping 192.168.7.1 from 192.168.7.2 (02:51:37:00:00:02) through the packet driver at 0x60\n"
            "192.168.7.1 is at 02:00:00:00:00:01\n"
            "Reply from 192.168.7.1: seq=1 time=T ms\n"
            "Reply from 192.168.7.1: seq=2 time=T ms\n"
            "Reply from 192.168.7.1: seq=3 time=T ms\n"
            "3 sent, 3 received, 0 lost; round trip min/avg/max T/T/T ms\n");
  EXPECT_EQ(peer_->arp_replies(), 1u);
  EXPECT_EQ(peer_->echo_replies(), 3u);
  for (const vpc::Frame& f : Sent())
    EXPECT_GE(f.size(), vpc::kMinFrameSize);
  // One request a second: the third goes out two seconds after the first.
  std::vector<vpc::VirtualTime> requests;
  for (const vpc::WireFrame& f : peer_->arrived())
    if (auto echo = vpc::ParseIcmpEcho(f.frame))
      requests.push_back(f.time);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_GE(requests[2] - requests[0], 2 * vpc::kSecond - 2 * vpc::kSecond / 18);
  EXPECT_EQ(machine().vector(0x23), ctrl_c);
  ExpectRemovable();
}

// Round trips are timed below a tick by the 8254's count, within and across ticks: each one is
// the peer's delay and the few microseconds of the way there and back.
TEST_F(ToolsTest, PktpingTimesRoundTripsBelowATick) {
  for (vpc::VirtualTime delay : {20 * vpc::kMicrosecond, 5 * vpc::kMillisecond, 31 * vpc::kMillisecond,
                                 130 * vpc::kMillisecond}) {
    SCOPED_TRACE(delay);
    vpc::PeerSettings peer;
    peer.reply_delay = delay;
    InstallWithPeer(peer);
    ProgramResult r = Run("pktping -c 5 -t 9 192.168.7.1 192.168.7.2");
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text;
    std::vector<double> times = RoundTrips(r.stdout_text);
    ASSERT_EQ(times.size(), 5u) << r.stdout_text;
    double expected = double(delay) / vpc::kMillisecond;
    for (double t : times) {
      EXPECT_GE(t, expected);
      EXPECT_LT(t, expected + 0.05);
    }
    ExpectRemovable();
    PowerOff();
  }
}

TEST_F(ToolsTest, PktpingFailsClearlyWhenTheTargetDoesNotAnswer) {
  struct Case {
    std::string name;
    vpc::PeerSettings peer;
    std::string target;
    int exit_code;
    std::string message;
  };
  vpc::PeerSettings silent;
  silent.answer_arp = false;
  vpc::PeerSettings no_echo;
  no_echo.answer_ping = false;
  const std::vector<Case> cases = {
      {"no ARP reply", silent, "192.168.7.1", 4, "No ARP reply from 192.168.7.1\n"},
      {"nobody at that address", {}, "192.168.7.9", 4, "No ARP reply from 192.168.7.9\n"},
      {"no echo reply", no_echo, "192.168.7.1", 5,
       "Request seq=1 timed out\nRequest seq=2 timed out\n2 sent, 0 received, 2 lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWithPeer(c.peer);
    ProgramResult r = Run("pktping -c 2 -t 2 " + c.target + " 192.168.7.2");
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_TRUE(Contains(r.stdout_text, c.message)) << r.stdout_text;
    ExpectRemovable();
    PowerOff();
  }
}

TEST_F(ToolsTest, PktpingAnswersArpRequestsForItsOwnAddress) {
  InstallWithPeer();
  const vpc::MacAddress asker = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  peer_->send_at(machine().now() + 300 * vpc::kMillisecond,
                 vpc::MakeArpRequest(asker, {192, 168, 7, 1}, kOwnIp));
  ASSERT_EQ(Run("pktping -c 2 192.168.7.1 192.168.7.2").exit_code, 0);
  int replies = 0;
  for (const vpc::Frame& f : Sent()) {
    auto arp = vpc::ParseArp(f);
    if (!arp || arp->operation != 2)
      continue;
    ++replies;
    EXPECT_TRUE(std::equal(f.begin(), f.begin() + 6, asker.begin()));
    EXPECT_EQ(arp->sender_mac, kStation);
    EXPECT_EQ(arp->sender_ip, kOwnIp);
    EXPECT_EQ(arp->target_mac, asker);
    EXPECT_EQ(arp->target_ip, (vpc::Ipv4Address{192, 168, 7, 1}));
  }
  EXPECT_EQ(replies, 1);
}

TEST_F(ToolsTest, PktpingStopsOnItsKeysAndReleasesEverything) {
  const uint16_t keys[] = {0x2E03 /* Ctrl-C */, 0x011B /* Esc */, 0x0000 /* Ctrl-Break */};
  for (uint16_t key : keys) {
    SCOPED_TRACE(key);
    InstallWithPeer();
    vpc::FarAddress ctrl_c = machine().vector(0x23);
    machine().press_key(key);
    ProgramResult r = Run("pktping -c 100 192.168.7.1 192.168.7.2");
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_TRUE(Contains(r.stdout_text, "Stopped.\n")) << r.stdout_text;
    EXPECT_EQ(machine().vector(0x23), ctrl_c);
    ExpectRemovable();
    PowerOff();
  }
}

TEST_F(ToolsTest, PktpingReleasesItsFirstHandleWhenTheSecondIsRefused) {
  InstallWithPeer();
  // Another program holds IPv4 already.
  vpc::Registers in = machine().client_registers();
  vpc::FarAddress type = machine().client_alloc(2);
  machine().write_bytes(type, {0x08, 0x00});
  vpc::FarAddress refuse = machine().host_routine([](vpc::Registers& r) {
    r.es = 0;
    r.set_di(0);
  });
  in.set_bx(0xFFFF);
  in.set_dl(0);
  in.ds = type.segment;
  in.set_si(type.offset);
  in.set_cx(2);
  in.es = refuse.segment;
  in.set_di(refuse.offset);
  vpc::Registers out = CallPacket(CallAx(Function::ACCESS_TYPE, api::CLASS_ETHERNET_II), in);
  ASSERT_FALSE(out.carry());

  ProgramResult r = Run("pktping 192.168.7.1 192.168.7.2");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_text, "access_type for type 0800 failed: error 10 (TYPE_INUSE)\n");

  vpc::Registers release = machine().client_registers();
  release.set_bx(out.ax());
  ASSERT_FALSE(CallPacket(Function::RELEASE_TYPE, release).carry());
  ExpectRemovable();  // fails if pktping left its ARP handle open
}

TEST_F(ToolsTest, PktpingUsageAndMissingDriver) {
  struct Case {
    std::string arguments;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"", 1},
      {"192.168.7.1", 1},
      {"-c 0 192.168.7.1 192.168.7.2", 1},
      {"-c 192.168.7.1 192.168.7.2", 1},
      {"-t 65536 192.168.7.1 192.168.7.2", 1},
      {"-x 192.168.7.1 192.168.7.2", 1},
      {"- 192.168.7.1 192.168.7.2", 1},
      {"256.1.1.1 192.168.7.2", 1},
      {"192.168.7 192.168.7.2", 1},
      {"192.168.7.1.1 192.168.7.2", 1},
      {"192.168.7.1 192.168.7.2 0x5f", 1},
      {"192.168.7.1 192.168.7.2 60 61", 1},
      {"192.168.7.1 192.168.7.2", 2},
      {"-c4 -t 3 192.168.7.1 192.168.7.2 62", 2},
  };
  for (const Case& c : cases) {
    ProgramResult r = Run("pktping " + c.arguments);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.arguments;
    const std::string expected = c.exit_code == 1 ? "usage: pktping" : "pktping: no packet driver";
    EXPECT_EQ(r.stdout_text.substr(0, expected.size()), expected) << c.arguments;
  }
}

}  // namespace
