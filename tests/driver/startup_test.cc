// Start-up as a user meets it: command lines, installation output and refusals, the controller
// search, residency, and removal of an installed copy with -u.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "tests/param_name.h"

namespace q7test {
namespace {

using vpc::FarAddress;
using vpc::ProgramResult;
using vpc::Registers;

// ---- Texts -----------------------------------------------------------------------------

const std::string kBanner =
    "Packet driver for Brenlow Q7 Fast Ethernet Controller, ver1.2.613.10\r\n"
    "Packet Driver Specification 1.09 interface; remove it with: q7 -u <int_no>\r\n";
const std::string kUsageHead =
    "usage: q7 [options] <packet_software_int_no> [card_slot_no] [mac_addr]\r\n";
const std::string kUsageI =
    "   -i -- Force driver to report itself as IEEE 802.3 instead of Ethernet II\r\n";
const std::string kUsageTail =
    "   -d -- Delayed initialization.  Used for diskless booting\r\n"
    "   -n -- NetWare conversion.  Converts 802.3 packets into 8137 packets\r\n"
    "   -w -- Windows hack, obsoleted by winpkt\r\n"
    "   -p -- Promiscuous mode disable\r\n"
    "   -u -- Uninstall\r\n";
const std::string kUsage = kUsageHead + kUsageI + kUsageTail;
const std::string kDelayed = "Delayed initialization.  Used for diskless booting.\r\n";
const std::string kIeee = "Force driver to report itself as IEEE 802.3 instead of Ethernet II.\r\n";
const std::string kUninstall = "Uninstall.\r\n";
const std::string kFinding = "Finding Q7 ...\r\n";
const std::string kFound = kFinding + "Found Q7 on slot 0x0028\r\n";  // kQ7Location
const std::string kRange =
    "\r\nError: <packet_intno> should be 0x60->0x66, 0x68->0x6f, or 0x7b->0x7e, "
    "0x67 is the EMS interrupt, and 0x70 through 0x77 are used by second 8259, "
    "and 0x7a is used by NetWare's IPX.\r\n";
std::string IntNo(const std::string& n) {
  return "Packet driver software interrupt is  " + n + "\r\n";
}
std::string Resources(const std::string& address, const std::string& line = "0xb") {
  return "Interrupt number is " + line + "\r\nMy Ethernet address is " + address + "\r\n";
}
const vpc::MacAddress kEepromMac = {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
const std::string kEepromText = "00:0a:0b:0c:0d:0e";
const std::string kLinkUp =
    "Checking link status.\r\nLink Speed: 100Mbps, Full Duplex\r\n\r\n";  // teletype
const std::string kNoLink = "Checking link status.\r\n" + std::string(14, '.') +
                            "\r\nPlease check the cable linkage!\r\n";
const std::string kInstalled = kBanner + kFound + IntNo("0x60") + Resources(kEepromText);
const std::string kAbort = "\r\nabnormal program termination\r\n";

constexpr uint8_t kLineVector = 0x73;  // line 11, the fixture's

class StartupTest : public DriverFixture {
 public:
  // Public for the setup and check functions of the case tables.
  using DriverFixture::CallPacket;
  using DriverFixture::machine;
  using DriverFixture::machine_config;
  using DriverFixture::nic;
  using DriverFixture::q7_config;
  using DriverFixture::q7_irq;
  using DriverFixture::State;

  StartupTest() { q7_config.eeprom_address = kEepromMac; }

  std::vector<uint8_t> VectorTable() { return machine().read_bytes({0, 0}, 1024); }

  // A handler that another program has put in front of VECTOR's current one: with the
  // packet driver signature (so that it passes for the driver) or without (jumps on at once).
  FarAddress HookVector(uint8_t vector, bool with_signature) {
    FarAddress previous = machine().vector(vector);
    std::vector<uint8_t> code;
    if (with_signature) {
      code = {0xE9, 0x09, 0x00, 'P', 'K', 'T', ' ', 'D', 'R', 'V', 'R', 0x00};
    }
    code.insert(code.end(), {0xEA, uint8_t(previous.offset), uint8_t(previous.offset >> 8),
                             uint8_t(previous.segment), uint8_t(previous.segment >> 8)});
    FarAddress hook = machine().place(code.data(), code.size());
    machine().set_vector(vector, hook);
    return hook;
  }

  FarAddress BareIret() {
    static const uint8_t iret = 0xCF;
    return machine().place(&iret, 1);
  }

  // access_type for every frame of class 1 with no receiver: the handle a protocol stack holds.
  uint16_t OpenHandle() {
    Registers in = machine().client_registers();
    FarAddress type = machine().client_alloc(2);
    in.ds = type.segment;
    in.set_si(type.offset);
    in.set_bx(0xFFFF);
    in.set_cx(0);
    in.set_dl(0);
    in.es = 0;
    in.set_di(0);
    Registers out = CallPacket(CallAx(Function::ACCESS_TYPE, api::CLASS_ETHERNET_II), in);
    EXPECT_FALSE(out.carry()) << ToString(out);
    return out.ax();
  }

  bool BoardReady() { return State().flags & api::FLAG_BOARD_READY; }

  // The copy at 0x60 works: with a handle for every frame, a frame sent reaches the wire and a
  // frame from the wire is delivered.
  void ExpectFramesFlow() {
    uint64_t received = 0;
    ASSERT_FALSE(OpenCatchAll(&received).carry());
    uint64_t sent_before = nic().counters().tx_frames;
    EXPECT_FALSE(SendFrame(vpc::MakeEthernetFrame(vpc::kBroadcastMac, kEepromMac, 0x0800,
                                                  std::vector<uint8_t>(46, 0x5A)))
                     .carry());
    BroadcastFromWire(0xA5);
    machine().advance(2 * vpc::kMillisecond);
    EXPECT_EQ(nic().counters().tx_frames, sent_before + 1) << "the frame sent reached the wire";
    EXPECT_EQ(received, 1u) << "the frame from the wire was delivered";
  }

  Registers CallRegisters(uint16_t ax) {
    Registers in = machine().client_registers();
    in.set_ax(ax);
    return in;
  }
};

// ---- Command lines ---------------------------------------------------------------------

struct CommandLineCase {
  const char* args;
  std::string stdout_text;
  int exit_code;
  std::string stderr_text = "";
};

class CommandLineTest : public StartupTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, PrintsExactlyAndExits) {
  const CommandLineCase& c = GetParam();
  ProgramResult r = Install(c.args);
  EXPECT_EQ(r.stdout_text, c.stdout_text);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.resident, c.exit_code == 0);
  EXPECT_EQ(r.stderr_text, c.stderr_text);
}

INSTANTIATE_TEST_SUITE_P(
    Startup, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"", kUsage, 1},
        CommandLineCase{"60", kInstalled, 0},
        CommandLineCase{"0x60", kInstalled, 0},
        CommandLineCase{"+60", kInstalled, 0},
        CommandLineCase{"160", kInstalled, 0},
        CommandLineCase{"zz", kBanner + kFound + kRange, 255},
        // -d after the number is the slot: minus 0xD, low byte 0xF3.
        CommandLineCase{"60 -d", kBanner + kFinding + "ERROR: Q7 not found on slot 0xf3\r\n", 255},
        CommandLineCase{"-dz 60", kBanner + kDelayed + kFound + IntNo("0x60"), 0},
        CommandLineCase{"-D 60", kBanner + kUsage, 1},
        CommandLineCase{"-", kBanner + kUsage, 1},
        CommandLineCase{"-i -d 60", kBanner + kIeee + kDelayed + kFound + IntNo("0x60"), 0},
        CommandLineCase{"-i -i 60", kBanner + kIeee + kIeee + kUsageHead + kUsageTail, 1},
        CommandLineCase{"-n -w -p -d 60",
                        kBanner + "NetWare conversion.  Converts 802.3 packets into 8137 packets.\r\n" +
                            "Windows hack, obsoleted by winpkt.\r\n" + "Promiscuous mode disable.\r\n" +
                            kDelayed + kFound + IntNo("0x60"),
                        0},
        CommandLineCase{"60 0 001122334455 more",
                        kBanner + kFound + IntNo("0x60") + Resources("00:11:22:33:44:55"), 0},
        CommandLineCase{"60 ff 00112233445566",
                        kBanner + kFound + IntNo("0x60") + Resources("00:11:22:33:44:55"), 0},
        CommandLineCase{"60 ff A1bBcCdDeEfF",  // a group address: the permanent one serves
                        kInstalled, 0},
        CommandLineCase{"60 ff 0011223344",
                        kBanner + "Invalid input MAC address: " + std::string(1, '\0') + "\r\n" + kUsage, 3,
                        kAbort},
        CommandLineCase{"60 ff 00:11:22:33:44:55",
                        kBanner + "Invalid input MAC address: :\r\n" + kUsage, 3, kAbort},
        CommandLineCase{"-u", kBanner + kUninstall +
                                  "You must specify which Packet Driver interrupt number to uninstall!\r\n",
                        255},
        CommandLineCase{"-u 0x67", kBanner + kUninstall + "no packet driver installed at intno 0x67\r\n", 255},
        CommandLineCase{"-u 61", kBanner + kUninstall + "no packet driver installed at intno 0x61\r\n", 255}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return ParamName(info.param.args); });

TEST_F(StartupTest, OptionsReachTheDriverState) {
  ASSERT_EQ(Install("-i -n -w -p 0x7B 0 0211223344FF").exit_code, 0);
  api::DriverState s = State();
  EXPECT_EQ(s.pkt_int_no, 0x7B);
  EXPECT_EQ(s.pci_slot, 0);
  EXPECT_EQ(s.if_class, 11);
  EXPECT_EQ(s.alt_class, 1);
  EXPECT_EQ(s.flags & ~api::FLAG_BOARD_READY,
            api::FLAG_NETWARE_CONV | api::FLAG_WINDOWS_HACK | api::FLAG_NO_PROMISC);
  EXPECT_EQ(std::vector<uint8_t>(s.station_addr, s.station_addr + 6),
            (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0xFF}));
  EXPECT_EQ(s.in_startup, 0);
  EXPECT_EQ(machine().call_interrupt(0x7B, CallRegisters(CallAx(Function::DRIVER_INFO, 0xFF))).ch(), 11)
      << "driver_info's class";
}

// ---- Installation ----------------------------------------------------------------------

struct InstallCase {
  const char* name;
  bool cable;
  std::string bring_up;  // what follows the two resource lines, teletype and dots included
};
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class InstallOutputTest : public StartupTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallOutputTest, ShowsEveryStepInOrder) {
  q7_config.phy.cable_plugged = GetParam().cable;
  ProgramResult r = Install("0x60");
  EXPECT_EQ(r.output, kInstalled + GetParam().bring_up);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.resident);
  EXPECT_EQ(State().link_up, GetParam().cable ? 1 : 0);
  EXPECT_TRUE(BoardReady());
  EXPECT_EQ(machine().vector(0x60), Symbol("ApiEntry"));
  EXPECT_EQ(machine().vector(kLineVector), Symbol("HwIsr"));
}

INSTANTIATE_TEST_SUITE_P(Startup, InstallOutputTest,
                         ::testing::Values(InstallCase{"link", true, kLinkUp},
                                           InstallCase{"no_cable", false, kNoLink}),
    CaseName());

// The block DOS keeps is exactly what ResidentParagraphs counts: from the PSP to the top of
// the private stack, with or without delayed initialisation; the environment is given back.
class ResidentBlockTest : public StartupTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ResidentBlockTest, EndsAtTheStackTop) {
  ProgramResult r = Install(GetParam());
  ASSERT_TRUE(r.resident);
  uint32_t resident_end = Symbol("__resident_end").offset;
  auto blocks = machine().blocks_of(r.psp);
  ASSERT_EQ(blocks.size(), 1u) << "the environment is still allocated";
  EXPECT_EQ(blocks[0].first, r.psp * 16u);
  EXPECT_EQ(blocks[0].second - blocks[0].first, resident_end);
  uint16_t environment = machine().read16({r.psp, 0x2C});
  EXPECT_NE(environment, 0) << "the PSP keeps the environment's segment";
  EXPECT_EQ(machine().read16({uint16_t(environment - 1), 1}), 0) << "environment block free";
  std::printf("[ resident ] q7 %s: %u bytes (%u paragraphs) from the PSP\n", GetParam(),
              resident_end, resident_end / 16);
}

INSTANTIATE_TEST_SUITE_P(Startup, ResidentBlockTest, ::testing::Values("0x60", "-d 0x60"),
    [](const ::testing::TestParamInfo<const char*>& info) { return ParamName(info.param); });

// Start-up runs on the private stack from its top (crt0 zeroes it first): its deepest use,
// bring-up and PCI BIOS included, must leave the data below the stack alone.
TEST_F(StartupTest, StartUpFitsThePrivateStack) {
  ASSERT_TRUE(Install("0x60").resident);
  uint16_t bottom = Symbol("__stack_bottom").offset, top = Symbol("__resident_end").offset;
  std::vector<uint8_t> stack = machine().read_bytes({segment(), bottom}, top - bottom);
  size_t untouched = 0;
  while (untouched < stack.size() && stack[untouched] == 0)
    ++untouched;
  std::printf("[ stack    ] start-up used %zu of %zu bytes\n", stack.size() - untouched, stack.size());
  EXPECT_GE(untouched, 256u) << "start-up comes within 256 bytes of the stack's end";
}

TEST_F(StartupTest, DelayedInitialisationHooksTheLineAtTheFirstCall) {
  nic();
  FarAddress line_before = machine().vector(kLineVector);
  ProgramResult r = Install("-d 0x60");
  ASSERT_TRUE(r.resident);
  EXPECT_EQ(machine().vector(kLineVector), line_before);
  EXPECT_FALSE(BoardReady());
  EXPECT_EQ(nic().counters().soft_resets, 0u) << "the controller was left alone";
  Registers out = CallPacket(CallAx(Function::DRIVER_INFO, 0xFF));
  EXPECT_FALSE(out.carry());
  EXPECT_EQ(machine().vector(kLineVector), Symbol("HwIsr"));
  EXPECT_TRUE(BoardReady());
  EXPECT_EQ(State().old_irq_vector.offset, line_before.offset);
  EXPECT_EQ(State().old_irq_vector.segment, line_before.segment);
}

// Every refusal of the interrupt number: exit 255, nothing written to a vector or to the
// controller, the DMA lock given back.
struct RefusalCase {
  const char* name;
  const char* args;
  std::function<void(StartupTest&)> setup;
  std::string tail;  // after the controller search
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public StartupTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, ChangesNothing) {
  machine_config.vds = vpc::VdsMode::Present;
  nic();
  GetParam().setup(*this);
  std::vector<uint8_t> vectors = VectorTable();
  nic().clear_access_log();
  ProgramResult r = Install(GetParam().args);
  EXPECT_EQ(r.stdout_text, kBanner + kFound + GetParam().tail);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_FALSE(r.resident);
  EXPECT_EQ(VectorTable(), vectors);
  EXPECT_TRUE(machine().vds_locks().empty());
  for (const vpc::RegisterAccess& a : nic().access_log())
    EXPECT_FALSE(a.write) << "write of 0x" << std::hex << a.offset;
}

void NoSetup(StartupTest&) {}
void Take60(StartupTest& t) { t.HookVector(0x60, false); }
const std::string kSomeIsr60 = "Error: some isr has installed at interrupt 0x60 already.\r\n";
const std::string kSuggest61 = "You can install packet driver at interrupt 0x61\r\n";

INSTANTIATE_TEST_SUITE_P(
    Startup, RefusalTest,
    ::testing::Values(
        RefusalCase{"EMS", "0x67", NoSetup, kRange},
        RefusalCase{"second_8259", "0x70", NoSetup, kRange},
        RefusalCase{"unnamed_0x78", "0x78", NoSetup, kRange},
        RefusalCase{"IPX", "0x7A", NoSetup, kRange},
        RefusalCase{"below", "0x5F", NoSetup, kRange},
        RefusalCase{"above", "0x7F", NoSetup, kRange},
        RefusalCase{"none_given", "0", NoSetup, kRange},
        RefusalCase{"foreign_handler", "0x60", Take60, kSomeIsr60 + kSuggest61},
        RefusalCase{"bare_IRET", "0x60",
                    [](StartupTest& t) { t.machine().set_vector(0x60, t.BareIret()); },
                    kSomeIsr60 + kSuggest61},
        RefusalCase{"another_packet_driver", "0x60",
                    [](StartupTest& t) { t.HookVector(0x60, true); }, kSomeIsr60 + kSuggest61},
        RefusalCase{"first_free_is_0x68", "0x60",
                    [](StartupTest& t) {
                      for (uint8_t n = 0x60; n <= 0x66; ++n)
                        t.machine().set_vector(n, t.BareIret());
                    },
                    kSomeIsr60 + "You can install packet driver at interrupt 0x68\r\n"},
        RefusalCase{"all_taken", "0x7E",
                    [](StartupTest& t) {
                      for (int n = 0x60; n <= 0x7E; ++n)
                        t.machine().set_vector(uint8_t(n), t.BareIret());
                    },
                    "Error: some isr has installed at interrupt 0x7e already.\r\n"}),
    CaseName());

TEST_F(StartupTest, SecondInstallationAtTheSameNumberIsRefused) {
  ASSERT_EQ(Install("0x60").exit_code, 0);
  FarAddress entry = machine().vector(0x60);
  ProgramResult again = machine().run("q7 0x60");
  EXPECT_EQ(again.stdout_text, kBanner + kFound +
                                   "Error: some isr has installed at interrupt 0x60 already.\r\n"
                                   "You can install packet driver at interrupt 0x61\r\n");
  EXPECT_EQ(again.exit_code, 255);
  EXPECT_EQ(machine().vector(0x60), entry);
}

TEST_F(StartupTest, NoPciBios) {
  machine_config.pci_bios = false;
  ProgramResult r = Install("0x60");
  EXPECT_EQ(r.stdout_text, kBanner + kFinding + "ERROR: PCI BIOS does not exist!\r\n");
  EXPECT_EQ(r.exit_code, 255);
}

TEST_F(StartupTest, NoController) {
  ProgramResult r = machine().run("q7 0x60");  // nothing plugged in
  EXPECT_EQ(r.stdout_text, kBanner + kFinding + "ERROR: Q7 not found on slot 0xff\r\n");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(machine().vector(0x60), (FarAddress{0, 0}));
}

// Less than a 64 KB segment free (another program holds the rest): the start-up code, which runs
// where DOS loaded it, says so and ends before it moves anything.
TEST_F(StartupTest, NotEnoughMemory) {
  nic();
  vpc::Registers in = machine().client_registers();
  in.set_ax(0x4800);
  in.set_bx(0xFFFF);
  uint16_t largest = machine().call_interrupt(0x21, in).bx();  // refused: the largest free block
  in.set_ax(0x4800);
  in.set_bx(uint16_t(largest - 0x0800));  // leaves 32 KB
  ASSERT_FALSE(machine().call_interrupt(0x21, in).carry());
  ProgramResult r = machine().run("q7 0x60");
  EXPECT_EQ(r.stdout_text, "Not enough memory: this program needs a 64 KB segment.\r\n");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(machine().vector(0x60), (FarAddress{0, 0}));
}

// Two controllers, on buses 1 and 2: the slot number picks a bus; without one, the first
// found serves; a bus with none is reported with the number asked for.
TEST_F(StartupTest, SlotNumberSelectsTheBus) {
  struct Case {
    const char* args;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"60", "Found Q7 on slot 0x0108\r\n" + IntNo("0x60") + Resources("00:00:00:00:01:01", "0xa")},
      {"60 2", "Found Q7 on slot 0x0208\r\n" + IntNo("0x60") + Resources("00:00:00:00:02:02", "0xb")},
      {"60 ff", "Found Q7 on slot 0x0108\r\n" + IntNo("0x60") + Resources("00:00:00:00:01:01", "0xa")},
      {"60 3", "ERROR: Q7 not found on slot 0x03\r\n"},
      {"60 0", "ERROR: Q7 not found on slot 0x00\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    vpc::MachineConfig config;
    config.program_path = {DriverDirectory()};
    vpc::Machine m(config);
    std::vector<vpc::Q7Controller*> nics;
    for (uint8_t bus : {1, 2}) {
      vpc::Q7Config q;
      q.interrupt_line = uint8_t(9 + bus);
      q.eeprom_address = vpc::MacAddress{0, 0, 0, 0, bus, bus};
      nics.push_back(&m.emplace_device<vpc::Q7Controller>({bus, 1, 0}, 9 + bus, q));
    }
    ProgramResult r = m.run(std::string("q7 ") + c.args);
    EXPECT_EQ(r.stdout_text, kBanner + kFinding + c.tail);
    EXPECT_EQ(m.reports_text(), "");
    for (vpc::Q7Controller* n : nics)
      EXPECT_EQ(n->violations_text(), "");
  }
}

// A bring-up that fails at start-up releases the DMA lock and leaves every vector alone.
struct BringUpFailure {
  const char* name;
  std::function<void(StartupTest&)> setup;
  std::string message;  // teletype
};
void PrintTo(const BringUpFailure& c, std::ostream* os) { *os << c.name; }

class FailedBringUpTest : public StartupTest, public ::testing::WithParamInterface<BringUpFailure> {};

TEST_P(FailedBringUpTest, ChangesNoVector) {
  machine_config.vds = vpc::VdsMode::Present;
  GetParam().setup(*this);
  nic();
  std::vector<uint8_t> vectors = VectorTable();
  ProgramResult r = Install("0x60");
  EXPECT_EQ(r.output, kBanner + kFound + IntNo("0x60") + GetParam().message);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_FALSE(r.resident);
  EXPECT_EQ(VectorTable(), vectors);
  EXPECT_TRUE(machine().vds_locks().empty());
  nic().clear_violations();  // a PHY that never answers makes every command overlap
}

INSTANTIATE_TEST_SUITE_P(
    Startup, FailedBringUpTest,
    ::testing::Values(BringUpFailure{"no_interrupt_line",
                                     [](StartupTest& t) {
                                       t.q7_irq = vpc::kNoIrq;
                                       t.q7_config.interrupt_line = 0xFF;
                                     },
                                     "Fail to GetHwRes\r\n"},
                      BringUpFailure{"PHY_unreachable",
                                     [](StartupTest& t) {
                                       t.q7_config.faults.mdio_stuck_reads = vpc::kForever;
                                     },
                                     "Init GPHY error!\r\n"}),
    CaseName());

TEST_F(StartupTest, RefusedDmaLockEndsTheStartUp) {
  machine_config.vds = vpc::VdsMode::RefuseLock;
  std::vector<uint8_t> vectors = VectorTable();
  ProgramResult r = Install("0x60");
  EXPECT_EQ(r.stdout_text, kBanner);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(VectorTable(), vectors);
}

// ---- Removal ---------------------------------------------------------------------------

struct RemovalCase {
  const char* name;
  const char* install;
  std::function<void(StartupTest&)> before;
  std::string result;
  std::function<void(StartupTest&, uint16_t psp)> after;
};
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class RemovalTest : public StartupTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalTest, AsksTheInstalledCopy) {
  ProgramResult installed = Install(GetParam().install);
  ASSERT_TRUE(installed.resident);
  GetParam().before(*this);
  ProgramResult r = machine().run("q7 -u 0x60");
  EXPECT_EQ(r.stdout_text, kBanner + kUninstall + GetParam().result);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_FALSE(r.resident);
  GetParam().after(*this, installed.psp);
}

const std::string kCompleted = "Uninstall completed.\r\n";
const std::string kBusy = "Busy, can't terminate packet driver.\r\n";

void Gone(StartupTest& t, uint16_t psp) {
  EXPECT_EQ(t.machine().vector(0x60), (FarAddress{0, 0}));
  EXPECT_TRUE(t.machine().blocks_of(psp).empty()) << "the driver's memory is still allocated";
  EXPECT_EQ(t.machine().pic_mask(true) & 0x08, 0) << "line 11 left enabled";
  EXPECT_EQ(t.machine().run("q7 0x60").exit_code, 0) << "the number is free again";
}

// Busy with the board shut down; the next call brings it up again and the copy works: the
// link comes back, a frame sent reaches the wire and one from the wire is delivered.
void ShutDownAndBack(StartupTest& t, uint16_t psp) {
  EXPECT_FALSE(t.BoardReady());
  EXPECT_EQ(t.machine().blocks_of(psp).size(), 1u);
  EXPECT_EQ(t.State().handle_table[9].in_use, 0) << "the temporary handle is released";
  EXPECT_FALSE(t.CallPacket(CallAx(Function::DRIVER_INFO, 0xFF)).carry());
  EXPECT_TRUE(t.BoardReady());
  EXPECT_EQ(t.State().link_up, 1);
  t.ExpectFramesFlow();
}

void HeldHandleStays(StartupTest& t, uint16_t psp) {
  EXPECT_TRUE(t.BoardReady());
  EXPECT_EQ(t.machine().blocks_of(psp).size(), 1u);
  api::DriverState s = t.State();
  EXPECT_EQ(s.handle_table[9].in_use, 1) << "the stack's handle";
  EXPECT_EQ(s.handle_table[8].in_use, 0) << "the temporary handle";
  Registers in = t.machine().client_registers();
  in.set_bx(9);
  EXPECT_FALSE(t.CallPacket(Function::GET_RCV_MODE, in).carry()) << "get_rcv_mode on the stack's handle";
}

INSTANTIATE_TEST_SUITE_P(
    Startup, RemovalTest,
    ::testing::Values(
        RemovalCase{"no_handle", "0x60", NoSetup, kCompleted, Gone},
        RemovalCase{"delayed_never_called", "-d 0x60", NoSetup, kCompleted, Gone},
        RemovalCase{"a_stack_holds_a_handle", "0x60", [](StartupTest& t) { t.OpenHandle(); },
                    kBusy, HeldHandleStays},
        RemovalCase{"packet_vector_hooked", "0x60",
                    [](StartupTest& t) { t.HookVector(0x60, true); }, kBusy, ShutDownAndBack},
        RemovalCase{"line_vector_hooked", "0x60",
                    [](StartupTest& t) { t.HookVector(kLineVector, false); }, kBusy,
                    ShutDownAndBack}),
    CaseName());

// ---- One copy per controller ----------------------------------------------------------

std::string AlreadyDriven(const std::string& slot, const std::string& vector) {
  return "Error: this Q7 (slot " + slot + ") is already driven by the packet driver at interrupt " +
         vector + ".\r\n";
}

// A second start-up for the controller that a resident copy drives, at another number, is
// refused before it touches the controller; the first copy is not called (with -d its board
// stays down) and keeps working.
TEST_F(StartupTest, ASecondCopyForTheSameControllerIsRefused) {
  machine_config.vds = vpc::VdsMode::Present;
  for (const char* first : {"0x60", "-d 0x60"}) {
    SCOPED_TRACE(first);
    ASSERT_TRUE(Install(first).resident);
    bool ready = BoardReady();
    vpc::Q7Counters before = nic().counters();
    uint16_t power = nic().phy().debug_register(0);
    ProgramResult second = machine().run("q7 0x61");
    EXPECT_EQ(second.stdout_text, kBanner + kFound + IntNo("0x61") + AlreadyDriven("0x0028", "0x60"));
    EXPECT_EQ(second.exit_code, 255);
    EXPECT_FALSE(second.resident);
    vpc::Q7Counters after = nic().counters();
    EXPECT_EQ(after.config_writes, before.config_writes) << "the controller is left alone";
    EXPECT_EQ(after.register_reads + after.register_writes, before.register_reads + before.register_writes);
    EXPECT_EQ(nic().phy().debug_register(0), power);
    EXPECT_EQ(machine().vector(0x61), (FarAddress{0, 0}));
    EXPECT_EQ(machine().vds_locks().size(), 1u) << "the second start-up's lock is released";
    EXPECT_EQ(BoardReady(), ready);
    ExpectFramesFlow();
    Reboot();
  }
}

// A second controller (bus 1, on the same line) gets a copy of its own; a third start-up for
// either is refused with the number of the copy that drives it.
TEST_F(StartupTest, ASecondControllerGetsACopyOfItsOwn) {
  vpc::Q7Config other_config = q7_config;
  other_config.eeprom_address = vpc::MacAddress{0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0F};
  nic();
  vpc::Q7Controller& other = machine().emplace_device<vpc::Q7Controller>({1, 5, 0}, q7_irq, other_config);
  ASSERT_TRUE(Install("0x60 0").resident);
  ProgramResult second = Install("0x61 1");
  ASSERT_TRUE(second.resident) << second.stdout_text;
  EXPECT_NE(second.stdout_text.find("Found Q7 on slot 0x0128\r\n"), std::string::npos);
  const std::pair<const char*, std::string> refused[] = {
      {"0x62 1", AlreadyDriven("0x0128", "0x61")},
      {"0x62", AlreadyDriven("0x0028", "0x60")},
  };
  for (const auto& [args, message] : refused) {
    SCOPED_TRACE(args);
    ProgramResult r = machine().run(std::string("q7 ") + args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_TRUE(r.stdout_text.ends_with(IntNo("0x62") + message)) << r.stdout_text;
  }
  EXPECT_EQ(other.violations_text(), "");
}

// -u where another packet driver answers: the same three calls, its answer reported. The
// driver is a guest stub (signature, a far call of a host routine, IRET) whose routine records
// each call and sets the carry in the FLAGS that the IRET restores.
struct ForeignCase {
  const char* name;
  Function refusing_function;  // Function(0): none
  uint8_t code;
  std::string result;
  size_t calls;
};
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class ForeignDriverTest : public StartupTest, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignDriverTest, IsAskedToTerminate) {
  const ForeignCase& c = GetParam();
  std::vector<Registers> calls;
  Registers discard;
  FarAddress routine = machine().host_routine([&](Registers& r) {
    calls.push_back(r);
    Function function = Function(r.ah());
    if (function == Function::DRIVER_INFO) {  // class 11, number 5, type 0x1234
      r.set_cx(0x0B05);
      r.set_dx(0x1234);
    } else if (function == Function::ACCESS_TYPE) {
      r.set_ax(7);
      Registers in = machine().client_registers();
      in.es = 0x1234;
      in.set_di(0x5678);
      discard = machine().far_call({r.es, r.di()}, in);
    }
    // FLAGS of the interrupt-style call: above the stub's far return address and its own.
    FarAddress flags{r.ss, uint16_t(r.sp() + 8)};
    uint16_t value = machine().read16(flags) & ~vpc::cpu_flags::kCarry;
    if (function == c.refusing_function) {
      value |= vpc::cpu_flags::kCarry;
      r.set_dh(c.code);
    }
    machine().write16(flags, value);
  });
  const uint8_t stub[] = {0xE9, 0x09, 0x00, 'P', 'K', 'T', ' ', 'D', 'R', 'V', 'R', 0x00,
                          0x9A, uint8_t(routine.offset), uint8_t(routine.offset >> 8),
                          uint8_t(routine.segment), uint8_t(routine.segment >> 8), 0xCF};
  machine().set_vector(0x60, machine().place(stub, sizeof stub));

  ProgramResult r = machine().run("q7 -u 0x60");
  EXPECT_EQ(r.stdout_text, kBanner + kUninstall + c.result);
  EXPECT_EQ(r.exit_code, 255);
  ASSERT_EQ(calls.size(), c.calls);
  EXPECT_EQ(calls[0].ax(), CallAx(Function::DRIVER_INFO, 0xFF));
  EXPECT_FALSE(calls[0].interrupts_enabled());
  if (calls.size() >= 2) {
    const Registers& access = calls[1];
    EXPECT_EQ(access.ax(), CallAx(Function::ACCESS_TYPE, api::CLASS_IEEE_802_3))
        << "access_type with the class driver_info gave";
    EXPECT_EQ(access.bx(), 0x1234);
    EXPECT_EQ(access.dl(), 5);
    EXPECT_EQ(access.cx(), 2);
    EXPECT_EQ(machine().read_bytes({access.ds, access.si()}, 2), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(discard.es, 0) << "the receiver refuses every frame";
    EXPECT_EQ(discard.di(), 0);
  }
  if (calls.size() >= 3) {
    EXPECT_EQ(Function(calls[2].ah()), Function::TERMINATE);
    EXPECT_EQ(calls[2].bx(), 7) << "terminate with the handle access_type gave";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Startup, ForeignDriverTest,
    ::testing::Values(
        ForeignCase{"terminates", Function(0), 0, kCompleted, 3},
        ForeignCase{"busy", Function::TERMINATE, 7, kBusy, 3},
        ForeignCase{"bad_handle", Function::TERMINATE, 1, "Error: bad handle.\r\n", 3},
        ForeignCase{"other_error", Function::TERMINATE, 12, "Can't terminate: unknown error.\r\n", 3},
        ForeignCase{"no_handle_left", Function::ACCESS_TYPE, 9, "Can't terminate: unknown error.\r\n", 2},
        ForeignCase{"driver_info_refused", Function::DRIVER_INFO, 11, "Can't terminate: unknown error.\r\n",
                    1}),
    CaseName());

// Memory arena from the first block a program gets: (type, owner, size) of each block.
std::vector<std::array<uint16_t, 3>> Arena(vpc::Machine& m, uint16_t first_mcb) {
  std::vector<std::array<uint16_t, 3>> blocks;
  for (uint16_t mcb = first_mcb;;) {
    uint8_t type = m.read8({mcb, 0});
    uint16_t size = m.read16({mcb, 3});
    blocks.push_back({type, m.read16({mcb, 1}), size});
    if (type != 'M' || blocks.size() > 100)
      break;
    mcb = uint16_t(mcb + 1 + size);
  }
  return blocks;
}

TEST_F(StartupTest, HundredInstallationsAndRemovalsLeaveNoTrace) {
  nic();
  machine().client_psp();
  // Where programs are loaded: the environment block comes first.
  ProgramResult probe = machine().run("q7 -u 0x60");
  uint16_t first_mcb =
      uint16_t(std::min<uint16_t>(probe.psp, machine().read16({probe.psp, 0x2C})) - 1);
  auto arena = Arena(machine(), first_mcb);
  std::vector<uint8_t> vectors = VectorTable();
  nic().set_access_log(false);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    ProgramResult in = machine().run("q7 0x60");
    ASSERT_EQ(in.exit_code, 0);
    ProgramResult out = machine().run("q7 -u 0x60");
    ASSERT_EQ(out.stdout_text, kBanner + kUninstall + "Uninstall completed.\r\n");
    // Out of the power save that the removal left, as a power cycle would: the next start-up
    // then skips its 1.5 s settle wait of 50,000 BIOS waits (tested with the PHY), which
    // would make this test a hundred times slower.
    nic().phy().write(0x1D, 0);
    nic().phy().write(0x1E, uint16_t(nic().phy().debug_register(0) & ~0x1000));
  }
  EXPECT_EQ(Arena(machine(), first_mcb), arena);
  EXPECT_EQ(VectorTable(), vectors);
}

}  // namespace
}  // namespace q7test
