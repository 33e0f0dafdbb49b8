// The machine's parts on their own, without a processor: the PCI bus, and the BIOS and DOS called as their ROM stubs call them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpc/machine/bios.h"
#include "vpc/machine/dos.h"
#include "vpc/machine/pci_bus.h"
#include "vpc/machine/register_file.h"
#include "vpc/machine/virtual_clock.h"

namespace vpc {
namespace {

TEST(PciBusTest, EnumerationConfigurationCyclesAndMechanismOne) {
  PciBus bus;
  RegisterFileFunction a(DeviceContext{}, 0x1234, 0x0001), b(DeviceContext{}, 0x1234, 0x0001), c(DeviceContext{}, 0x5678, 0x0002);
  bus.plug(0x0208, &b);  // bus 2, device 1
  bus.plug(0x0010, &a);  // bus 0, device 2
  bus.plug(0x0011, &c);  // its function 1
  EXPECT_EQ(bus.find(0x1234, 0x0001, 0), 0x0010) << "bus, device and function ascending";
  EXPECT_EQ(bus.find(0x1234, 0x0001, 1), 0x0208);
  EXPECT_EQ(bus.find(0x1234, 0x0001, 2), -1);
  EXPECT_EQ(bus.last_bus(), 2);
  EXPECT_EQ(bus.read(0x0018, 0x00, 4), 0xFFFFFFFFu) << "nothing there";
  EXPECT_EQ(bus.read(0x0011, 0x00, 2), 0x5678u);
  // Mechanism #1: the address at 0CF8h, the data at 0CFCh-0CFFh by the low bits of the offset.
  bus.io_write(PciBus::kConfigAddressPort, 4, 0x80001100u);  // bus 0, device 2, function 1, register 0
  EXPECT_EQ(bus.io_read(PciBus::kConfigDataPort, 4), 0x00025678u);
  EXPECT_EQ(bus.io_read(PciBus::kConfigDataPort + 2, 2), 0x0002u);
  EXPECT_EQ(bus.io_read(PciBus::kConfigDataPort + 1, 2), 0xFFFFu) << "misaligned";
  bus.io_write(PciBus::kConfigAddressPort, 4, 0x00001100u);
  EXPECT_EQ(bus.io_read(PciBus::kConfigDataPort, 4), 0xFFFFFFFFu) << "the enable bit is clear";
}

// What the parts ask of the machine, recorded.
struct RecordingHost : ServiceHost, DosObserver {
  std::vector<std::string> reports;
  std::vector<StopReason> stops;
  int wakes = 0, memory_changes = 0;
  std::vector<uint16_t> started, ended;
  void report(ReportKind, std::string text) override { reports.push_back(std::move(text)); }
  void request_stop(StopReason reason) override { stops.push_back(reason); }
  void jump_time(VirtualTime) override { stops.push_back(StopReason::TimeJump); }
  void wake() override { wakes++; }
  void registers_replaced() override {}
  void program_started(uint16_t psp) override { started.push_back(psp); }
  void program_ended(uint16_t psp) override { ended.push_back(psp); }
  void memory_changed() override { memory_changes++; }
  void vector_set(const ServiceCall&, uint8_t, FarAddress) override {}
};

// The BIOS and DOS after POST, called as the ROM's stub would call them: the caller's IRET
// frame on a stack in low memory, its flags coming back through that frame.
class PartsTest : public ::testing::Test {
 protected:
  PartsTest() {
    config.program_path = {MACHINE_TEST_PROGRAMS};
    bios.build_rom();
    bios.init_data();
    dos.boot();
  }
  ServiceCall call(uint8_t vector, uint32_t eax, uint32_t ebx = 0, uint16_t es = 0) {
    ServiceCall c;
    c.vector = vector;
    c.r.eax = eax;
    c.r.ebx = ebx;
    c.r.es = es;
    c.entry = c.r;
    c.frame_ss = 0x0060;
    c.frame_sp = 0x0800;
    memory.poke16(c.frame_at(0), 0x0100);  // the caller's IP, CS, FLAGS
    memory.poke16(c.frame_at(2), 0x1234);
    memory.poke16(c.frame_at(4), 0x0202);
    c.frame_ip = 0x0100;
    c.frame_cs = 0x1234;
    return c;
  }
  bool carry(const ServiceCall& c) { return memory.peek16(c.frame_at(4)) & cpu_flags::kCarry; }
  ServiceResult dos_call(ServiceCall& c) { return dos.service(c); }

  VirtualClock clock;
  GuestMemory memory;
  Console console;
  PciBus pci;
  Rtc rtc{clock, CalendarTime{}};
  MachineConfig config;
  RecordingHost host;
  Bios bios{memory, console, clock, pci, rtc, config, host};
  Dos dos{memory, bios, rtc, config, host, host};
};

TEST_F(PartsTest, DosServesTheArenaThroughItsTable) {
  int changes = host.memory_changes;
  ServiceCall a = call(0x21, 0x4800, 0x0100);
  ASSERT_EQ(dos_call(a), ServiceResult::Return);
  EXPECT_FALSE(carry(a));
  uint16_t block = a.r.ax();
  Mcb mcb = ReadMcb(memory, uint16_t(block - 1));
  EXPECT_EQ(mcb.type, 'M');
  EXPECT_EQ(mcb.size, 0x100);
  EXPECT_EQ(mcb.owner, dos.current_psp());
  EXPECT_GT(host.memory_changes, changes) << "the guard hears of it";
  ServiceCall grow = call(0x21, 0x4A00, 0xF000, block);
  dos_call(grow);
  EXPECT_TRUE(carry(grow));
  EXPECT_EQ(grow.r.ax(), 8);
  EXPECT_LT(grow.r.bx(), 0xF000) << "the most it could have";
  ServiceCall release = call(0x21, 0x4900, 0, block);
  dos_call(release);
  EXPECT_FALSE(carry(release));
  ServiceCall twice = call(0x21, 0x4900, 0, block);
  dos_call(twice);
  EXPECT_EQ(twice.r.ax(), 9);
  EXPECT_TRUE(host.reports.empty());
}

TEST_F(PartsTest, DosNamesWhatItLacksAndKeepsTheErrorFor59h) {
  ServiceCall lock = call(0x21, 0x5C00);
  dos_call(lock);
  EXPECT_TRUE(carry(lock));
  EXPECT_EQ(lock.r.ax(), 1);
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.reports[0], "INT 21h AH=5Ch not supported, called from 1234:0100");
  ServiceCall error = call(0x21, 0x5900);
  dos_call(error);
  EXPECT_EQ(error.r.ax(), 1);
  EXPECT_EQ(error.r.bh(), 7) << "an application's error";
  // Absolute disk access has nothing to reach: named, and the program stopped.
  ServiceCall disk = call(0x25, 0x0000);
  EXPECT_EQ(dos_call(disk), ServiceResult::Stopped);
  EXPECT_EQ(host.stops, std::vector<StopReason>{StopReason::Fault});
}

TEST_F(PartsTest, BiosKeyboardWaitsOnlyForKeysThatWillCome) {
  ServiceCall read = call(0x16, 0x0000);
  EXPECT_EQ(bios.service(read), ServiceResult::Stopped) << "no key will ever come";
  EXPECT_EQ(host.stops, std::vector<StopReason>{StopReason::Runaway});
  bios.type_at(5 * kMillisecond, {0x1E61, 0x3062});
  ServiceCall wait = call(0x16, 0x0000);
  EXPECT_EQ(bios.service(wait), ServiceResult::Retry) << "keys are coming";
  clock.set(5 * kMillisecond);
  clock.run_due();
  EXPECT_EQ(host.wakes, 1) << "as the keyboard's interrupt would";
  ServiceCall first = call(0x16, 0x0000);
  EXPECT_EQ(bios.service(first), ServiceResult::Return);
  EXPECT_EQ(first.r.ax(), 0x1E61);
  // More keys than the BIOS buffer holds wait their turn behind it.
  for (int i = 0; i < 20; i++) bios.press_key(uint16_t(0x1000 + i));
  ServiceCall second = call(0x16, 0x0000);
  bios.service(second);
  EXPECT_EQ(second.r.ax(), 0x3062);
  for (int i = 0; i < 20; i++) {
    ServiceCall next = call(0x16, 0x0000);
    bios.service(next);
    EXPECT_EQ(next.r.ax(), 0x1000 + i);
  }
  EXPECT_FALSE(bios.key_available());
}

}  // namespace
}  // namespace vpc
