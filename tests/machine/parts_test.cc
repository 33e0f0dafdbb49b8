// The machine's parts on their own, without a processor: the PCI bus, the BIOS and DOS called as their ROM stubs call them, the guard and the measurement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpc/machine/bios.h"
#include "vpc/machine/dos.h"
#include "vpc/machine/guard.h"
#include "vpc/machine/measure.h"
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

// The processor as the guard sees it: fixed registers, and how often it was asked.
struct FakeGuardCpu : GuardCpu {
  uint16_t segments[6] = {};  // ES, CS, SS, DS, FS, GS
  uint16_t sp = 0;
  uint8_t mask = 0;
  int asked = 0;
  uint16_t segment(int index) override { return asked++, segments[index]; }
  uint16_t stack_pointer() override { return asked++, sp; }
  Registers registers() override {
    asked++;
    Registers r;
    r.es = segments[0], r.cs = segments[1], r.ss = segments[2], r.ds = segments[3];
    r.esp = sp;
    return r;
  }
  uint8_t access_segments(uint32_t) override { return asked++, mask; }
  std::string accessor() override { return "1234:0100"; }
};

// A program of 100h paragraphs watched by the guard: its block from DOS, owned by itself.
class GuardPartTest : public PartsTest {
 protected:
  GuardPartTest() {
    ServiceCall a = call(0x21, 0x4800, 0x0100);
    dos_call(a);
    psp = a.r.ax();
    memory.poke16(uint32_t(psp - 1) * 16 + 1, psp);
    guard.watch(psp);
    guard.run_began();
    guard.set_current_image(guard.image_at(uint32_t{psp} * 16));
    cpu.asked = 0;
    host.reports.clear();
  }
  uint32_t base() const { return uint32_t{psp} * 16; }
  FakeGuardCpu cpu;
  Guard guard{config, memory, dos, host, cpu};
  uint16_t psp = 0;
};

// Each access is judged by its addresses first, then by its instruction's segment registers;
// passes(), which the host's REP steps rely on, finds nothing exactly where check_access()
// reports nothing.
TEST_F(GuardPartTest, ChecksAccessesAndPassesAgreesWithTheCheck) {
  ASSERT_EQ(guard.current_image(), 0);
  guard.allow_writes(0x70000, 0x70010);
  struct Case {
    const char* what;
    uint32_t address;  // from the image's base when below 0x10000, else linear
    int size;
    bool write;
    uint8_t mask;
    uint16_t ds;  // 0: the PSP's segment
    size_t reports;
    bool asks;  // whether the processor is asked at all
  };
  const Case cases[] = {
      {"a write into its own memory", 0x0800, 2, true, kSegDs, 0, 0, false},
      {"a write outside", 0x60000, 2, true, kSegDs, 0x6000, 1, true},
      {"a read outside", 0x60000, 2, false, kSegDs, 0x6000, 0, true},
      {"a read past the end of DS", 0x6FFFF, 2, false, kSegDs, 0x6000, 1, true},
      {"a write past the end of DS, outside", 0x6FFFF, 2, true, kSegDs, 0x6000, 2, true},
      {"a write of a buffer it was given", 0x70004, 4, true, kSegDs, 0x7000, 0, true},
      {"a write just past that buffer", 0x7000E, 4, true, kSegDs, 0x7000, 1, true},
      {"a write to the screen", 0xB8000, 2, true, kSegDs, 0xB800, 0, true},
      {"a write outside by an instruction not known", 0x60000, 2, true, 0, 0x6000, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t address = c.address < 0x10000 ? base() + c.address : c.address;
    cpu.mask = c.mask;
    cpu.segments[3] = c.ds ? c.ds : psp;
    cpu.asked = 0;
    host.reports.clear();
    guard.check_access(address, c.size, c.write);
    EXPECT_EQ(host.reports.size(), c.reports);
    EXPECT_EQ(cpu.asked > 0, c.asks);
    EXPECT_EQ(guard.passes(address, address + uint32_t(c.size), c.mask, cpu.segments, c.write), c.reports == 0);
  }
}

// The context that enters a program may have its frame written below its stack pointer, for
// as long as the run lasts; a program that frees its memory while it runs keeps it until then.
TEST_F(GuardPartTest, StackWindowAndFreedMemoryLastTheRun) {
  guard.set_current_image(-1);
  cpu.segments[2] = 0x5000;
  cpu.sp = 0x0400;
  guard.set_current_image(0);  // entered from 5000:0400
  cpu.mask = kSegSs;
  guard.check_access(0x50000 + 0x0400 - 6, 6, true);
  EXPECT_TRUE(host.reports.empty()) << "its interrupt frame";
  guard.check_access(0x50000 + 0x0400 - 0x300, 2, true);
  EXPECT_EQ(host.reports.size(), 1u) << "below the window";

  memory.poke16(uint32_t(psp - 1) * 16 + 1, 0);  // freed while it runs
  guard.memory_changed();
  ASSERT_EQ(guard.images().size(), 1u) << "until the run ends";
  guard.run_ended();
  EXPECT_TRUE(guard.images().empty());
  memory.poke16(uint32_t(psp - 1) * 16 + 1, psp);
  guard.memory_changed();
  EXPECT_TRUE(guard.images().empty()) << "forgotten with the run";
  guard.watch(psp);
  cpu.sp = 0x0800;
  cpu.segments[2] = psp;  // entered from its own stack: no window
  guard.set_current_image(0);
  host.reports.clear();
  cpu.mask = 0;
  guard.check_access(0x50000 + 0x0400 - 6, 6, true);
  EXPECT_EQ(host.reports.size(), 1u) << "the window ended with the run";
}

// A block entered once per range holding it; the bits a block keeps in its record count as
// asking every range does, for a range that begins at the block and for one that is empty.
TEST(MeasurementTest, RangesCountTheSameFromTheBlocksRecord) {
  Measurement bits, all;
  const std::pair<uint32_t, uint32_t> ranges[] = {{0x100, 0x200}, {0x180, 0x300}, {0x180, 0x180}, {0x400, 0x500}};
  for (auto [b, e] : ranges) {
    bits.add_range(b, e);
    all.add_range(b, e);
  }
  const uint32_t blocks[] = {0x100, 0x17F, 0x180, 0x1FF, 0x200, 0x2FF, 0x300, 0x400};
  for (uint32_t at : blocks) {
    bits.count_in_ranges(bits.ranges_at(at), at, 5, 1);
    all.count_in_all_ranges(at, 5);
  }
  const uint64_t instructions[] = {20, 20, 0, 5}, entries[] = {1, 1, 1, 1};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all.range(i).instructions, instructions[i]);
    EXPECT_EQ(all.range(i).entries, entries[i]);
    EXPECT_EQ(bits.range(i).instructions, all.range(i).instructions);
    EXPECT_EQ(bits.range(i).entries, all.range(i).entries);
  }
}

// A client call's counts are its own, its longest IF-clear run too, and the caller's longest
// run comes back after it; an interrupt's cost ends at the IRET to where it came from.
TEST(MeasurementTest, CallsAndInterruptsCountTheirOwn) {
  Measurement m;
  m.counts.instructions = 100;
  m.ran_with_interrupts_disabled(50);
  m.call_began();
  m.counts.instructions += 30;
  m.ran_with_interrupts_disabled(10);
  m.interrupt_delivered(3, 0x0B, 7, 0x12345, 0x0060, 0x0800);
  m.counts.instructions += 12;
  EXPECT_TRUE(m.interrupt_returns_at(0x12345));
  m.interrupt_returned(0x0060, 0x07FA);  // a nested frame returns there too
  ASSERT_TRUE(m.in_interrupt());
  m.interrupt_returned(0x0060, 0x0800);
  EXPECT_FALSE(m.in_interrupt());
  m.call_ended();
  EXPECT_EQ(m.last_call().instructions, 42u);
  EXPECT_EQ(m.last_call().hardware_interrupts, 1u);
  EXPECT_EQ(m.last_call().longest_if_clear, 10u);
  EXPECT_EQ(m.counts.longest_if_clear, 50u) << "the caller's";
  ASSERT_EQ(m.interrupt_log().size(), 1u);
  EXPECT_TRUE(m.interrupt_log()[0].completed);
  EXPECT_EQ(m.interrupt_log()[0].cost.instructions, 12u);
  EXPECT_EQ(m.interrupt_log()[0].line, 3);
}

}  // namespace
}  // namespace vpc
