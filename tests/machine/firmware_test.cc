// The ROM BIOS: PCI BIOS over the virtual bus, VDS, waits, tick count, video, keyboard, default handlers.
#include <gtest/gtest.h>

#include "firmware_snippets.h"
#include "fixture.h"
#include "vpc/machine/register_file.h"

namespace vpc::testing {
namespace {

namespace labels = guest::firmware_snippets_labels;

// Calls the ROM BIOS as a program would, through its interrupt vectors, and checks the returned
// registers, the BIOS data area, the devices and the screen. The configuration is a constructor
// argument because the machine is built from it, so a derived fixture has to choose its settings
// before the test body runs. Small guest routines are needed where a test depends on code running
// inside the machine, such as interrupt hooks or waits with interrupts off.
class FirmwareTest : public MachineTest {
 protected:
  explicit FirmwareTest(MachineConfig config = Default()) : MachineTest(std::move(config)) {}
  // The six registers not passed are set to 0 and do not keep the client's values, so each call
  // has known inputs. Segments and flags still come from the client.
  Registers bios(uint8_t vector, uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0,
                 uint32_t esi = 0, uint32_t edi = 0) {
    Registers in = m.client_registers();
    in.eax = eax;
    in.ebx = ebx;
    in.ecx = ecx;
    in.edx = edx;
    in.esi = esi;
    in.edi = edi;
    return m.call_interrupt(vector, in);
  }
  FarAddress snippets() {
    // A zero segment means "not placed yet". The code is copied once, so a hook installed earlier
    // and a counter read later refer to the same copy.
    if (!code_.segment) code_ = m.place(guest::firmware_snippets, sizeof guest::firmware_snippets);
    return code_;
  }
  // Replaces the offset and does not add to it, so the labels must count from the start of the
  // segment.
  FarAddress at(uint16_t label) { return FarAddress{snippets().segment, label}; }

  FarAddress code_;
};

TEST_F(FirmwareTest, PciBiosFindsFunctionsInEnumerationOrder) {
  // Added out of bus order on purpose: the search must follow bus, device and function number, not
  // the order of creation. The fourth device has another device ID and must not be counted.
  m.emplace_device<RegisterFileFunction>({2, 3, 0}, 11);
  m.emplace_device<RegisterFileFunction>({0, 5, 0}, 11);
  m.emplace_device<RegisterFileFunction>({1, 0, 1}, 10);
  m.emplace_device<RegisterFileFunction>({0, 1, 0}, 9, Q7_PCI_VENDOR_ID, 0x1234);

  Registers check = bios(0x1A, 0xB101);
  EXPECT_FALSE(check.carry());
  EXPECT_EQ(check.ah(), 0x00);
  // The first letter is in the lowest byte, so 'P' (50h) ends the number.
  EXPECT_EQ(check.edx, 0x20494350u);  // "PCI "
  EXPECT_EQ(check.bx(), 0x0210);
  EXPECT_EQ(check.cl(), 2) << "last bus";

  // Bus in the high byte, then device << 3 | function: 0:5.0 gives 0028h, 1:0.1 gives 0101h and
  // 2:3.0 gives 0218h.
  const uint16_t expected[] = {0x0028, 0x0101, 0x0218};
  // One index more than there are matches, since programs count up until the BIOS answers "not
  // found".
  for (uint16_t index = 0; index < 4; index++) {
    Registers r = bios(0x1A, 0xB102, 0, Q7_PCI_DEVICE_ID, Q7_PCI_VENDOR_ID, index);
    if (index < 3) {
      EXPECT_FALSE(r.carry()) << index;
      EXPECT_EQ(r.ah(), 0x00) << index;
      EXPECT_EQ(r.bx(), expected[index]) << index;
    } else {
      EXPECT_TRUE(r.carry());
      EXPECT_EQ(r.ah(), 0x86) << "DEVICE_NOT_FOUND";
    }
  }
  // FFFFh is what an empty slot reads as, so it can never be a real vendor and gets its own error.
  Registers bad = bios(0x1A, 0xB102, 0, 0, 0xFFFF, 0);
  EXPECT_TRUE(bad.carry());
  EXPECT_EQ(bad.ah(), 0x83) << "BAD_VENDOR_ID";
  // One presence check, four searches and the bad vendor; failed calls count too.
  EXPECT_EQ(m.counts().pci_bios_calls, 6u);
}

TEST_F(FirmwareTest, PciBiosConfigurationCyclesAndTheRegisterWindow) {
  auto& f = m.emplace_device<RegisterFileFunction>({1, 1, 0}, 11);
  // 1 << 8 | 1 << 3 = 0108h, the form in which the BIOS takes a location in BX.
  const uint16_t at = PciLocation{1, 1, 0}.bx();
  // A byte or word read replaces only CL or CX, and the rest of ECX must survive, which the AAh
  // filling shows. A refused read leaves ECX as it was. The three window rows belong together: 80h
  // selects register 1600h, and 84h then writes and reads it.
  struct Case {
    uint16_t ax;
    uint16_t bx;
    uint16_t di;
    uint32_t ecx_in;
    uint8_t status;
    uint32_t ecx_out;
  } cases[] = {
      {0xB108, at, 0x3C, 0xAAAAAA00, 0x00, 0xAAAAAA0B},      // interrupt line, CL only
      {0xB109, at, 0x00, 0xAAAA0000, 0x00, 0xAAAA0000u | Q7_PCI_VENDOR_ID},
      {0xB10A, at, 0x00, 0, 0x00, uint32_t(Q7_PCI_DEVICE_ID) << 16 | Q7_PCI_VENDOR_ID},
      {0xB109, at, 0x01, 0x12345678, 0x87, 0x12345678},      // odd word: BAD_REGISTER_NUMBER
      {0xB10A, at, 0x102, 0x12345678, 0x87, 0x12345678},     // beyond 255
      {0xB10A, 0x0700, 0x00, 0, 0x00, 0xFFFFFFFF},           // nothing there: all ones
      {0xB10D, at, 0x80, 0x00001600, 0x00, 0x00001600},      // window address ...
      {0xB10D, at, 0x84, 0xCAFE0001, 0x00, 0xCAFE0001},      // ... and data
      {0xB10A, at, 0x84, 0, 0x00, 0xCAFE0001},
      {0xB10C, at, 0x44, 0x0000, 0x00, 0x0000},
  };
  for (const Case& c : cases) {
    Registers r = bios(0x1A, c.ax, c.bx, c.ecx_in, 0, 0, c.di);
    EXPECT_EQ(r.ah(), c.status) << std::hex << c.ax << " di=" << c.di;
    EXPECT_EQ(r.carry(), c.status != 0) << std::hex << c.ax << " di=" << c.di;
    EXPECT_EQ(r.ecx, c.ecx_out) << std::hex << c.ax << " di=" << c.di;
    EXPECT_EQ(r.bx(), c.bx) << "preserved";
    EXPECT_EQ(r.di(), c.di) << "preserved";
  }
  EXPECT_EQ(f.reg(0x1600), 0xCAFE0001u);
  bool saw_window_write = false;
  // The write through configuration register 84h must also arrive at the device as an ordinary
  // register write at 1600h, not only as a configuration cycle.
  for (const auto& a : f.log()) saw_window_write |= !a.config && a.write && a.offset == 0x1600 && a.value == 0xCAFE0001u;
  EXPECT_TRUE(saw_window_write);
}

TEST_F(FirmwareTest, PciBiosFaultInjection) {
  auto& f = m.emplace_device<RegisterFileFunction>({1, 1, 0}, 11);
  f.reg(0x0200) = 0x11223344;
  const uint16_t at = PciLocation{1, 1, 0}.bx();
  // Points the window at register 200h. The selection lasts, so every later access to 84h in this
  // test reaches that register.
  bios(0x1A, 0xB10D, at, 0x0200, 0, 0, 0x80);
  // One failing read: the value still comes back in ECX with the code in AH.
  m.pci_bios_faults().errors.push_back(PciBiosFault{0xB10A, at, 0x84, 0x87, 1});
  Registers failed = bios(0x1A, 0xB10A, at, 0, 0, 0, 0x84);
  EXPECT_TRUE(failed.carry());
  EXPECT_EQ(failed.ah(), 0x87);
  EXPECT_EQ(failed.ecx, 0x11223344u);
  EXPECT_FALSE(bios(0x1A, 0xB10A, at, 0, 0, 0, 0x84).carry()) << "the fault applied once";
  // A failing write does not reach the device.
  m.pci_bios_faults().errors.push_back(PciBiosFault{0xB10D, -1, 0x84, 0x88, -1});
  EXPECT_EQ(bios(0x1A, 0xB10D, at, 0x55, 0, 0, 0x84).ah(), 0x88);
  EXPECT_EQ(f.reg(0x0200), 0x11223344u);
  m.pci_bios_faults().errors.clear();
  // A BIOS that clobbers what carries no result.
  m.pci_bios_faults().clobber_registers = true;
  // Only CX carries the result of a word read. Callers may not count on the upper half of ECX, nor
  // on EDX or ESI, even though the call succeeds.
  Registers clobbered = bios(0x1A, 0xB109, at, 0x77770000, 0x12345678, 0x12345678, 0x0000);
  EXPECT_EQ(clobbered.cx(), Q7_PCI_VENDOR_ID);
  EXPECT_NE(clobbered.ecx >> 16, 0x7777u);
  EXPECT_NE(clobbered.edx, 0x12345678u);
  EXPECT_NE(clobbered.esi, 0x12345678u);
  EXPECT_EQ(clobbered.ah(), 0x00);
  EXPECT_FALSE(clobbered.carry());
}

TEST(FirmwareAbsentPciBios, AnswersWithCarry) {
  MachineConfig config;
  // Set before the machine is built, which is why this test does not use the fixture.
  config.pci_bios = false;
  Machine m(config);
  Registers in = m.client_registers();
  in.eax = 0xB101;
  EXPECT_TRUE(m.call_interrupt(0x1A, in).carry());
  // A missing PCI BIOS is a normal answer for a program that probes for it, so it is not reported
  // as an unsupported call.
  EXPECT_TRUE(m.reports().empty()) << m.reports_text();
}

TEST(FirmwareVds, AbsentPresentAndRefusing) {
  for (VdsMode mode : {VdsMode::Absent, VdsMode::Present, VdsMode::RefuseLock}) {
    MachineConfig config;
    config.vds = mode;
    config.vds_refusal_code = 0x03;
    Machine m(config);
    SCOPED_TRACE(int(mode));
    bool present = mode != VdsMode::Absent;
    // Programs can detect VDS in two ways, and both must agree: the INT 4Bh vector is set, and bit
    // 5 of the byte at 40:7B is on.
    EXPECT_EQ(m.vector(0x4B) == FarAddress{}, !present);
    EXPECT_EQ((m.read8({0x40, 0x7B}) & 0x20) != 0, present);
    if (!present) continue;
    Registers in = m.client_registers();
    in.eax = 0x8102;
    Registers version = m.call_interrupt(0x4B, in);
    EXPECT_FALSE(version.carry());
    EXPECT_EQ(version.ax(), 0x0100);

    // The descriptor holds the region size at 0, its offset at 4, its segment at 8 and, filled in
    // by the lock, the physical address at 12.
    FarAddress dds = m.client_alloc(16);
    m.write32(dds, 35117);
    m.write32(dds + 4, 0x0123);
    m.write16(dds + 8, 0x2000);
    in.eax = 0x8103;
    in.edx = 4;
    in.es = dds.segment;
    in.edi = dds.offset;
    Registers lock = m.call_interrupt(0x4B, in);
    if (mode == VdsMode::RefuseLock) {
      EXPECT_TRUE(lock.carry());
      EXPECT_EQ(lock.al(), 0x03);
      // A refused lock must leave no record behind, or it would look like a lock the program
      // forgot to release.
      EXPECT_TRUE(m.vds_locks().empty());
      continue;
    }
    EXPECT_FALSE(lock.carry());
    // 2000h * 16 + 123h = 20123h: physical and linear addresses are the same here.
    EXPECT_EQ(m.read32(dds + 12), 0x20123u);
    ASSERT_EQ(m.vds_locks().size(), 1u);
    // ES:DI still points to the same descriptor, from which the unlock knows the region. Using it
    // twice shows that the first unlock really removed the lock.
    in.eax = 0x8104;
    in.edx = 0;
    EXPECT_FALSE(m.call_interrupt(0x4B, in).carry());
    EXPECT_TRUE(m.vds_locks().empty());
    Registers again = m.call_interrupt(0x4B, in);
    EXPECT_TRUE(again.carry());
    EXPECT_EQ(again.al(), 0x08) << "region was not locked";
    EXPECT_TRUE(m.reports().empty()) << m.reports_text();
  }
}

TEST_F(FirmwareTest, TickCountRollsOverAtMidnightAndFeedsInt1C) {
  // A day has 1800B0h ticks, so the next one must set the count to 0 and not to 1800B0h.
  m.write32({0x40, 0x6C}, 0x1800AF);  // one tick before midnight
  FarAddress hook = at(labels::tick_hook);
  m.set_vector(0x1C, hook);
  // Longer than one tick of 54.9 ms and shorter than two, so the hook is expected to run once.
  m.advance(60 * kMillisecond);
  Registers first = bios(0x1A, 0x0000);
  EXPECT_EQ(uint32_t(first.cx()) << 16 | first.dx(), 0u);
  EXPECT_EQ(first.al(), 1) << "midnight passed";
  EXPECT_EQ(bios(0x1A, 0x0000).al(), 0) << "reading clears the flag";
  EXPECT_EQ(m.read16(at(labels::ticks_seen)), 1);
}

class WaitTest : public FirmwareTest, public ::testing::WithParamInterface<bool> {
 protected:
  WaitTest() : FirmwareTest(Config()) {}
  // Static, because it runs before the base class and with it the machine exist. GetParam() can be
  // called that early because it is static too.
  static MachineConfig Config() {
    MachineConfig config = Default();
    config.wait_enables_interrupts = GetParam();
    return config;
  }
};

TEST_P(WaitTest, WaitPassesVirtualTimeAndLetsTicksInOnlyIfEnabled) {
  m.set_vector(0x1C, at(labels::tick_hook));
  Registers in = m.client_registers();
  // The BIOS takes microseconds in CX:DX, and 00030D40h is 200000.
  in.ecx = 0x0003;  // 0x30D40 us = 200 ms
  in.edx = 0x0D40;
  VirtualTime before = m.now();
  Registers out = m.far_call(at(labels::wait_if_clear), in);
  EXPECT_GE(m.now() - before, 200 * kMillisecond);
  EXPECT_LT(m.now() - before, 201 * kMillisecond);
  if (GetParam()) {
    // 200 / 54.9 = 3.6, so three whole ticks fit into the wait.
    EXPECT_EQ(out.bx(), 3) << "ticks taken during the wait";
  } else {
    EXPECT_EQ(out.bx(), 0) << "no tick during the wait";
    // The interrupt controller remembers one request per line, so the three ticks that fell due
    // with interrupts off are delivered as a single one.
    EXPECT_EQ(out.ax(), 1) << "the held-back tick comes once IF is set";
  }
}
INSTANTIATE_TEST_SUITE_P(Modes, WaitTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "wait_enables_interrupts" : "wait_keeps_interrupts_disabled");
});

// An interrupt that is pending as a wait begins is taken as the wait enables interrupts; its
// handler runs past the wait's end. The wait still ends then, not at some later interrupt.
TEST_F(FirmwareTest, WaitEndsWhenAnInterruptInItRunsPastItsEnd) {
  // The first controller's lines start at vector 08h, so IRQ 3 arrives at 0Bh.
  m.set_vector(0x0B, at(labels::slow_irq3));
  Registers mask = m.client_registers();
  mask.set_dx(0x21);
  // Clears bit 3 to open IRQ 3 and keeps the state of the other lines.
  mask.set_al(uint8_t(m.pic_mask(false) & ~0x08));
  m.far_call(at(labels::set_mask), mask);
  Registers in = m.client_registers();
  // Interrupts stay off up to the wait, otherwise the pulse below would be served before the wait
  // has begun.
  in.set_flag(cpu_flags::kInterrupt, false);
  in.ecx = 0;
  in.edx = 5;  // 5 us; the handler takes some 20
  m.pulse_irq(3);
  VirtualTime before = m.now();
  m.far_call(at(labels::wait_if_clear), in);
  // A wait that missed its end would sleep until another interrupt, in the worst case a timer tick
  // up to 54.9 ms away. The bound of 1 ms tells the two apart.
  EXPECT_LT(m.now() - before, kMillisecond);
  EXPECT_EQ(m.pic_in_service(false), 0);
}

TEST_F(FirmwareTest, TeletypeScreenAndCursor) {
  // The backspace only moves the cursor, and the C then overwrites the b. The cast keeps a
  // negative char from spilling into AH, which holds the function number.
  for (char c : std::string("ab\bC\r\nline 2\r\n")) bios(0x10, 0x0E00 | uint8_t(c));
  EXPECT_EQ(m.console().rows()[0], "aC");
  EXPECT_EQ(m.console().rows()[1], "line 2");
  Registers cursor = bios(0x10, 0x0300);
  EXPECT_EQ(cursor.dx(), 0x0200);
  for (int i = 0; i < 30; i++) {
    std::string line = "row " + std::to_string(i) + "\r\n";
    for (char c : line) bios(0x10, 0x0E00 | uint8_t(c));
  }
  // 32 lines and the cursor's own row need 33 rows, so 8 have left the 25-row screen. screen()
  // still includes them, while rows() shows only what is visible, with the last line on row 23
  // above the cursor.
  EXPECT_NE(m.console().screen().find("aC\nline 2\nrow 0\n"), std::string::npos) << "scrolled lines are kept";
  EXPECT_EQ(m.console().rows()[23], "row 29");
  // Output from the same source is joined into one entry, however many calls it took.
  EXPECT_EQ(m.console().transcript().size(), 1u);
  EXPECT_EQ(m.console().transcript()[0].source, ConsoleSource::BiosTeletype);
}

TEST_F(FirmwareTest, ScreenShowsDirectVideoWrites) {
  // A row has 80 cells of two bytes, character and attribute, so offset 160 is the first cell of
  // row 1. The closing CBh is the RETF that far_call needs to get back.
  const uint8_t code[] = {0x68, 0x00, 0xB8, 0x07,                    // push 0xB800; pop es
                          0x26, 0xC7, 0x06, 0xA0, 0x00, 0x48, 0x07,  // mov word es:[160], 0x0748 'H'
                          0x26, 0xC7, 0x06, 0xA2, 0x00, 0x69, 0x07,  // mov word es:[162], 0x0769 'i'
                          0xCB};
  bios(0x10, 0x0E00 | 'a');
  m.far_call(m.place(code, sizeof code), m.client_registers());
  // The 'a' came through the BIOS and "Hi" through memory, and both must appear on the same
  // screen.
  EXPECT_EQ(m.console().rows()[0], "a");
  EXPECT_EQ(m.console().rows()[1], "Hi");
  EXPECT_EQ(m.console().screen(), "a\nHi\n");
}

TEST_F(FirmwareTest, KeyboardQueue) {
  EXPECT_TRUE(bios(0x16, 0x0100).zero());
  m.type("ok");
  m.press_key(0x3B00);  // F1
  // Function 01h only looks: the read below must return the same key again.
  Registers peek = bios(0x16, 0x0100);
  EXPECT_FALSE(peek.zero());
  EXPECT_EQ(peek.ax(), 0x186F) << "scan code and character, as the key makes them";
  EXPECT_EQ(bios(0x16, 0x0000).ax(), 0x186F);
  EXPECT_EQ(bios(0x16, 0x0000).ax(), 0x256B);
  EXPECT_EQ(bios(0x16, 0x0000).ax(), 0x3B00);
  // The queue is empty and no key is scheduled, so this read could never end. The machine stops it
  // and reports a runaway.
  bios(0x16, 0x0000);
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, ReportKind::Runaway);
  EXPECT_NE(reports[0].text.find("waits for a key"), std::string::npos);
}

// The clock at boot: the real-time clock from the configuration, the tick count from its time of
// day; the BIOS and DOS read them as programs do.
TEST(FirmwareClock, BootTimeReachesTheBiosAndDos) {
  MachineConfig config = MachineTest::Default();
  config.boot_time = CalendarTime{2024, 2, 29, 23, 59, 50};
  config.timer_tick = false;  // the tick count stays as POST set it
  Machine m(config);
  auto call = [&](uint8_t vector, uint16_t ax, uint16_t cx = 0, uint16_t dx = 0) {
    Registers in = m.client_registers();
    in.eax = ax;
    in.ecx = cx;
    in.edx = dx;
    return m.call_interrupt(vector, in);
  };
  // 86390 seconds give 1572860 ticks. The product is about 10^11, so it needs the 64-bit constant.
  EXPECT_EQ(m.read32({0x40, 0x6C}), uint32_t((23 * 3600 + 59 * 60 + 50) * 1193182ull / 65536));
  Registers time = call(0x1A, 0x0200);
  // The BIOS clock answers in BCD, so 23:59 reads as 2359h. DOS below gives plain binary numbers,
  // where day 29 is 1Dh.
  EXPECT_EQ(time.cx(), 0x2359);
  EXPECT_EQ(time.dh(), 0x50);
  Registers date = call(0x1A, 0x0400);
  EXPECT_EQ(date.cx(), 0x2024);
  EXPECT_EQ(date.dx(), 0x0229);
  Registers dos_date = call(0x21, 0x2A00);
  EXPECT_EQ(dos_date.cx(), 2024);
  EXPECT_EQ(dos_date.dx(), 0x021D);
  EXPECT_EQ(dos_date.al(), 4) << "a Thursday";
  Registers dos_time = call(0x21, 0x2C00);
  EXPECT_EQ(dos_time.cx(), 23 << 8 | 59);
  // Rounding down to whole ticks loses 0.03 s, and 23:59:49.97 shows as second 49 though the clock
  // was set to 50.
  EXPECT_EQ(dos_time.dh(), 49) << "from the tick count, whose ticks are 54.9 ms";
  // Ten seconds to midnight and five more. The timer tick is off, so the new date must come from
  // the real-time clock.
  m.advance(15 * kSecond);
  EXPECT_EQ(call(0x21, 0x2A00).dx(), 0x0301) << "the clock runs on into March";
  EXPECT_FALSE(call(0x1A, 0x0500, 0x1999, 0x1231).carry());
  EXPECT_EQ(call(0x21, 0x2A00).cx(), 1999);
  EXPECT_TRUE(call(0x1A, 0x0500, 0x1999, 0x0230).carry()) << "30 February";
  // Still 31 December (0Ch, 1Fh): the refused date has changed nothing.
  EXPECT_EQ(call(0x21, 0x2A00).dx(), 0x0C1F);
  EXPECT_TRUE(m.reports().empty()) << m.reports_text();
}

TEST_F(FirmwareTest, KeysTypedLaterAreWaitedFor) {
  // INT 16h waits for them with interrupts enabled, the timer ticking meanwhile.
  m.type_at(m.now() + 300 * kMillisecond, {0x1E61});
  uint32_t ticks = m.read32({0x40, 0x6C});
  EXPECT_EQ(bios(0x16, 0x0000).ax(), 0x1E61);
  EXPECT_GE(m.now(), 300 * kMillisecond);
  // 300 / 54.9 = 5.5, so at least five ticks pass if the wait leaves interrupts on.
  EXPECT_GE(m.read32({0x40, 0x6C}) - ticks, 5u);
  // DOS reads a console line once it is typed whole.
  m.type_at(m.now() + 100 * kMillisecond, {0x1E61, 0x3062});
  // Enter comes 100 ms after the letters. The read must hold out for it and not return with "ab"
  // alone.
  m.type_at(m.now() + 200 * kMillisecond, {0x1C0D});
  FarAddress buffer = m.client_alloc(16);
  Registers in = m.client_registers();
  in.eax = 0x3F00;
  in.set_cx(16);
  in.set_dx(buffer.offset);
  VirtualTime start = m.now();
  Registers out = m.call_interrupt(0x21, in);
  // Two letters, and Enter counts as two characters, CR and LF.
  EXPECT_EQ(out.ax(), 4);
  EXPECT_EQ(m.read_string(buffer, 4), "ab\r\n");
  EXPECT_GE(m.now() - start, 200 * kMillisecond);
}

TEST_F(FirmwareTest, UnsupportedBiosFunctionIsNamedWithItsCaller) {
  FarAddress call = at(labels::call_int13);
  Registers out = m.far_call(call, m.client_registers());
  EXPECT_TRUE(out.carry());
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  char expected[64];
  // The reported address is the return address, which lies behind the two-byte INT instruction.
  std::snprintf(expected, sizeof expected, "INT 13h AH=02h not supported, called from %04X:%04X", call.segment,
                call.offset + 2);
  EXPECT_EQ(reports[0].text, expected);
}

class DefaultHandlerTest : public ::testing::TestWithParam<std::tuple<DefaultIrqHandler, int>> {};

TEST_P(DefaultHandlerTest, SendsEoiAndMasksWhenAsked) {
  auto [handler, line] = GetParam();
  MachineConfig config;
  config.irq_default[line] = handler;
  Machine m(config);
  FarAddress code = m.place(guest::firmware_snippets, sizeof guest::firmware_snippets);
  bool slave = line >= 8;
  Registers in = m.client_registers();
  in.edx = slave ? 0xA1 : 0x21;
  in.eax = m.pic_mask(slave) & ~(1 << (line & 7));
  m.far_call({code.segment, labels::set_mask}, in);
  if (slave) {
    in.edx = 0x21;
    in.eax = m.pic_mask(false) & ~0x04;
    m.far_call({code.segment, labels::set_mask}, in);
  }
  m.pulse_irq(line);
  m.advance(kMillisecond);
  // Both controllers must be free again. IRQ 10 is in service on both, so its handler has to send
  // an end-of-interrupt to each.
  EXPECT_EQ(m.pic_in_service(false), 0);
  EXPECT_EQ(m.pic_in_service(true), 0);
  bool masked = m.pic_mask(slave) & (1 << (line & 7));
  // The test opened the line itself, so a mask bit that is set now was set by the handler.
  EXPECT_EQ(masked, handler == DefaultIrqHandler::MaskLine);
  ASSERT_FALSE(m.interrupt_log().empty());
  EXPECT_EQ(m.interrupt_log().back().line, line);
  EXPECT_TRUE(m.reports().empty()) << m.reports_text();
}
std::string HandlerCaseName(const ::testing::TestParamInfo<std::tuple<DefaultIrqHandler, int>>& info) {
  const auto& [handler, line] = info.param;
  return std::string(handler == DefaultIrqHandler::SendEoi ? "send_eoi_irq_" : "mask_irq_") +
         std::to_string(line);
}
// Two handlers on two lines make four tests: IRQ 5 sits on the first controller and IRQ 10 on the
// second.
INSTANTIATE_TEST_SUITE_P(Lines, DefaultHandlerTest,
                         ::testing::Combine(::testing::Values(DefaultIrqHandler::SendEoi, DefaultIrqHandler::MaskLine),
                                            ::testing::Values(5, 10)),
                         HandlerCaseName);

}  // namespace
}  // namespace vpc::testing
