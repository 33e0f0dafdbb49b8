// The demo as a user runs it (vpc demo): every step, the DOS screen, the exit code, and its wire read by tshark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/e2e.h"
#include "vpc/devices/ethernet.h"
#include "vpc/devices/wire.h"

namespace {

namespace fs = std::filesystem;
using e2e::Contains;

// Runs the vpc executable through a shell and judges it from outside, by exit code, printed text
// and the capture it writes. One test takes the demo to its successful end and another makes it
// fail in four ways. The last feeds hand-built captures to e2e::CaptureProblems, the check the
// first test relies on, to show that it does report faults. Files go to paths from TempPath, where
// the process id keeps test processes running at the same time apart; within one process the same
// name gives the same path.
std::string TempPath(const std::string& name) {
  return (fs::path(::testing::TempDir()) / (name + "-" + std::to_string(getpid()))).string();
}

TEST(DemoTest, EveryStepDoesWhatItShouldOnTheScreenAndTheWire) {
  const std::string pcap = TempPath("q7-demo.pcap");
  e2e::Run demo = e2e::Vpc("demo --pcap " + pcap);
  ASSERT_EQ(demo.exit_code, 0) << demo.output;
  // The screen as the DOS user sees it: each command at the prompt, then what it printed.
  for (const char* row : {"|C:\\>q7 0x60 ", "|Found Q7 on slot 0x0108 ", "|Link Speed: 100Mbps, Full Duplex ",
                          "|C:\\>pktstat 0x60 ", "|Packet driver at interrupt 0x60 ",
                          "|C:\\>pktping -c 4 192.168.7.1 192.168.7.2 0x60 ", "|Reply from 192.168.7.1: seq=4 ",
                          "|4 sent, 4 received, 0 lost;", "|C:\\>q7 -u 0x60 ", "|Uninstall completed. ", "|C:\\> "})
    EXPECT_TRUE(Contains(demo.output, row)) << row << "\n" << demo.output;
  std::istringstream lines(demo.output);
  for (std::string line; std::getline(lines, line);) {
    // An empty line gives the null character for line[0] and is passed over. A framed line is 80
    // screen columns plus one border character on each side, 82 in all; size() counts bytes, so
    // the screen must be printed with one byte per column.
    if (line[0] == '|' || line[0] == '+') {
      EXPECT_EQ(line.size(), 82u) << "80 columns in a frame: " << line;
    }
  }
  EXPECT_TRUE(Contains(demo.output, "vpc demo: 10 frames on the wire, written to " + pcap + "\n"));
  EXPECT_TRUE(Contains(demo.output, "vpc demo: every step did what it should\n"));

  // GTEST_SKIP returns from the test, so it stands after the screen checks: these run without
  // tshark too, and a failure among them still fails the test.
  if (!e2e::HaveTshark()) GTEST_SKIP() << "the capture is not checked: tshark (Debian package tshark) is not installed";
  // Stays 0 if tshark itself fails, because CaptureProblems then returns before it sets the count.
  size_t frames = 0;
  std::vector<std::string> problems = e2e::CaptureProblems(pcap, &frames);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_EQ(frames, 10u) << "an ARP request and reply, four echo requests and their replies";
  fs::remove(pcap);
}

TEST(DemoTest, NamesTheStepThatFails) {
  // A drive that has the driver and pktstat but no pktping.
  const fs::path folder = TempPath("q7-demo-path");
  fs::create_directories(folder);
  // Steps 1 and 2 of the demo find their programs here, so the first one missing is pktping and
  // the failure falls on step 3.
  fs::copy_file(fs::path(Q7_DRIVER_DIR) / "q7.com", folder / "q7.com", fs::copy_options::overwrite_existing);
  fs::copy_file(fs::path(Q7_TOOLS_DIR) / "pktstat.com", folder / "pktstat.com", fs::copy_options::overwrite_existing);
  // In these cases exit code 1 goes with a demo step that failed, and 2 with arguments that vpc
  // refuses.
  struct Case {
    std::string arguments;
    int exit_code;
    std::string says;
  } cases[] = {
      {"--no-nic", 1, "vpc demo: step 1 (q7 0x60) failed: exit code 255\n"},
      {"--path " + folder.string(), 1,
       "vpc demo: step 3 (pktping -c 4 192.168.7.1 192.168.7.2 0x60) failed: it did not end; "
       "the machine reports unsupported: program not found: pktping\n"},
      {"--netns somewhere", 2, "vpc: --netns names the namespace of a --tap device\n"},
      {"--ip 1.2.3", 2, "vpc: --ip takes an IPv4 address"},
  };
  for (const Case& c : cases) {
    e2e::Run demo = e2e::Vpc("demo --pcap " + TempPath("q7-failed.pcap") + " " + c.arguments);
    EXPECT_EQ(demo.exit_code, c.exit_code) << c.arguments << "\n" << demo.output;
    EXPECT_TRUE(Contains(demo.output, c.says)) << c.arguments << "\n" << demo.output;
    EXPECT_FALSE(Contains(demo.output, "every step did what it should")) << c.arguments;
  }
  fs::remove_all(folder);
  // A case that ends without a capture is no problem here: fs::remove returns false for a missing
  // file and does not throw.
  fs::remove(TempPath("q7-failed.pcap"));
}

// The capture check itself: each of these captures holds one fault that it must name.
TEST(CaptureCheckTest, NamesMalformedAndUnansweredFrames) {
  if (!e2e::HaveTshark()) GTEST_SKIP() << "tshark (Debian package tshark) is not installed";
  const vpc::MacAddress us = {0x02, 0x51, 0x37, 0, 0, 2}, peer = {0x02, 0, 0, 0, 0, 1};
  const vpc::Ipv4Address our_ip = {192, 168, 7, 2}, peer_ip = {192, 168, 7, 1};
  vpc::Frame request = vpc::MakeIcmpEchoRequest(peer, us, our_ip, peer_ip, 3, 1, std::vector<uint8_t>(32, 0x55));
  vpc::Frame bad_checksum = request;
  // The Ethernet header takes 14 bytes and the IPv4 checksum starts at byte 10 of the IPv4 header.
  // XOR with 0xFF changes the byte whatever its value, so the checksum cannot stay right by
  // chance.
  bad_checksum[14 + 10] ^= 0xFF;
  // The 40 bytes kept are 14 of Ethernet, 20 of IPv4 and 6 of ICMP, while the IPv4 total length
  // still counts the whole packet.
  vpc::Frame truncated(request.begin(), request.begin() + 40);
  vpc::Frame other = vpc::MakeEthernetFrame(peer, us, 0x88B5, std::vector<uint8_t>(46, 0));  // local experimental
  struct Case {
    const char* fault;
    vpc::Frame frame;
    const char* named;
  } cases[] = {
      {"IPv4 header checksum", bad_checksum, "checksum"},
      {"IPv4 longer than the frame", truncated, "malformed"},
      {"not ARP nor IPv4", other, "protocols eth:ethertype:data"},
      {"echo request without a reply", request, "No response seen"},
  };
  const std::string path = TempPath("q7-check.pcap");
  for (const Case& c : cases) {
    {
      // The enclosing block destroys the writer before CaptureProblems has tshark open the same
      // file.
      vpc::PcapWriter pcap;
      ASSERT_TRUE(pcap.open(path));
      // The good frame comes first, so a sound check has nothing to say about frame 1 and names
      // frame 2.
      pcap.write(0, vpc::MakeArpRequest(us, our_ip, peer_ip));
      pcap.write(1000, c.frame);
    }
    size_t frames = 0;
    std::vector<std::string> problems = e2e::CaptureProblems(path, &frames);
    EXPECT_EQ(frames, 2u) << c.fault;
    ASSERT_FALSE(problems.empty()) << c.fault;
    EXPECT_TRUE(Contains(::testing::PrintToString(problems), c.named)) << c.fault << ": " << ::testing::PrintToString(problems);
    // With a start position of 0, rfind matches only at the beginning of the text. Problems come
    // in frame order, so a complaint about the ARP frame would be problems[0] and fail here; the
    // ASSERT above makes sure that element exists.
    EXPECT_EQ(problems[0].rfind("frame 2: ", 0), 0u) << c.fault << ": the good ARP frame passes";
  }
  fs::remove(path);
}

}  // namespace
