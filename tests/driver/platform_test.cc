// Internal routines of the driver through q7probe's ProbeEntry: far-memory helpers, register
// and PCI configuration access, waits, the 8259 mask, and a packet-interface call made from
// code that already runs on the driver's stack.
#include <cstring>
#include <vector>

#include "tests/driver/driver_fixture.h"
#include "tests/driver/register_checks.h"
#include "tests/guest/bringup_probe.h"

namespace q7test {
namespace {

using vpc::FarAddress;
using vpc::Registers;

// Probe numbers (AH) of tests/guest/probe.cpp.
constexpr uint8_t kFarCopy = 0x01, kFarFill = 0x02, kFarCompare = 0x03;
constexpr uint8_t kReadReg = 0x10, kWriteReg = 0x11;
constexpr uint8_t kPciRead = 0x20;
constexpr uint8_t kDelayUs = 0x30, kDelayMs = 0x31;
constexpr uint8_t kUnmaskIrq = 0x40;
constexpr uint8_t kNestedCall = 0x50;

constexpr uint16_t kMcastHash0 = 0x1490;  // a read-write controller register without side effects

class ProbeTest : public DriverFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(Install("0x60", "q7probe").resident); }

  FarAddress Buffer(const std::vector<uint8_t>& bytes) {
    FarAddress at = machine().client_alloc(bytes.size());
    machine().write_bytes(at, bytes);
    return at;
  }

  // A buffer the driver is given to write (the write guard lets it).
  FarAddress Given(const std::vector<uint8_t>& bytes) {
    FarAddress at = Buffer(bytes);
    machine().allow_writes(at, bytes.size());
    return at;
  }

  Registers With(FarAddress ds_si, FarAddress es_di, uint16_t cx) {
    Registers in = machine().client_registers();
    in.ds = ds_si.segment;
    in.set_si(ds_si.offset);
    in.es = es_di.segment;
    in.set_di(es_di.offset);
    in.set_cx(cx);
    return in;
  }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i)
    bytes[i] = uint8_t(first + i);
  return bytes;
}

// A destination that starts 4 bytes before the end of segment 7000h, so 7 bytes wrap to its
// offset 0. That memory is nobody's: the test allows the writes.
constexpr FarAddress kWrapping{0x7000, 0xFFFC};

TEST_F(ProbeTest, FarCopyMovesDwordsThenAWordThenAByteAndWrapsAByteAtATime) {
  struct Case {
    const char* name;
    uint16_t count;
    bool wrap;
    uint64_t rep_iterations;  // REP MOVSD iterations, or REP MOVSB on the byte path
  };
  const Case cases[] = {{"0 bytes", 0, false, 0}, {"7 bytes", 7, false, 1}, {"8 bytes", 8, false, 2},
                        {"7 bytes across offset FFFFh", 7, true, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> source = Pattern(12, 0x41);
    FarAddress from = Buffer(source);
    FarAddress to = c.wrap ? kWrapping : Given(std::vector<uint8_t>(12, 0xEE));
    if (c.wrap) {
      machine().allow_writes(to, 4);
      machine().allow_writes(FarAddress{to.segment, 0}, 8);
      machine().write_bytes(to, std::vector<uint8_t>(4, 0xEE));
      machine().write_bytes({to.segment, 0}, std::vector<uint8_t>(8, 0xEE));
    }
    Probe(kFarCopy << 8, With(from, to, c.count));
    EXPECT_EQ(machine().last_call().rep_iterations, c.rep_iterations);
    std::vector<uint8_t> got = c.wrap ? machine().read_bytes(to, 4) : machine().read_bytes(to, 12);
    if (c.wrap) {
      std::vector<uint8_t> low = machine().read_bytes({to.segment, 0}, 8);
      got.insert(got.end(), low.begin(), low.end());
    }
    std::vector<uint8_t> want(12, 0xEE);
    std::copy(source.begin(), source.begin() + c.count, want.begin());
    EXPECT_EQ(got, want);
    machine().clear_allowed_writes();
  }
}

TEST_F(ProbeTest, FarFillStoresTheValueCountTimes) {
  for (bool wrap : {false, true}) {
    SCOPED_TRACE(wrap ? "across offset FFFFh" : "inside the segment");
    FarAddress to = wrap ? kWrapping : Given(std::vector<uint8_t>(12, 0xEE));
    if (wrap) {
      machine().allow_writes(to, 4);
      machine().allow_writes(FarAddress{to.segment, 0}, 8);
      machine().write_bytes(to, std::vector<uint8_t>(4, 0xEE));
      machine().write_bytes({to.segment, 0}, std::vector<uint8_t>(8, 0xEE));
    }
    Registers in = With({}, to, 7);
    Probe(kFarFill << 8 | 0xA5, in);
    std::vector<uint8_t> got = machine().read_bytes(to, wrap ? 4 : 12);
    if (wrap) {
      std::vector<uint8_t> low = machine().read_bytes({to.segment, 0}, 8);
      got.insert(got.end(), low.begin(), low.end());
    }
    std::vector<uint8_t> want(12, 0xEE);
    std::fill(want.begin(), want.begin() + 7, 0xA5);
    EXPECT_EQ(got, want);
    machine().clear_allowed_writes();
  }
}

TEST_F(ProbeTest, FarCompareGivesZeroOneOrFFFFFromTheFirstDifference) {
  struct Case {
    std::vector<uint8_t> first, second;
    uint16_t count;
    uint16_t result;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 3, 0x0000},
      {{1, 2, 3}, {9, 9, 9}, 0, 0x0000},        // count 0
      {{1, 2, 3}, {1, 2, 4}, 2, 0x0000},        // the difference lies beyond count
      {{0x10}, {0x11}, 1, 0x0001},              // second - first = 1
      {{0x00}, {0x7F}, 1, 0x0001},              // 127
      {{0x00}, {0x80}, 1, 0xFFFF},              // 128
      {{0x01}, {0x00}, 1, 0xFFFF},              // 255
      {{5, 0x00, 9}, {5, 0xF0, 0}, 3, 0xFFFF},  // the first differing pair decides
      {{5, 0xF0, 0}, {5, 0x00, 9}, 3, 0x0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.first) + " vs " + testing::PrintToString(c.second));
    Registers in = With(Buffer(c.first), Buffer(c.second), c.count);
    in.eax = 0x12340000;
    Registers out = Probe(kFarCompare << 8, in);
    EXPECT_EQ(out.eax, 0x12340000u | c.result);
  }
}

// A register read or write through the window: one register access, made of two PCI BIOS
// calls and the two configuration cycles of the window, and the caller's IF as it was.
TEST_F(ProbeTest, RegisterAccessUsesTheWindowAndKeepsTheInterruptFlag) {
  for (bool interrupts : {false, true}) {
    SCOPED_TRACE(interrupts ? "called with IF set" : "called with IF clear");
    vpc::Q7Counters before = nic().counters();
    uint64_t bios_before = machine().counts().pci_bios_calls;
    nic().clear_access_log();
    Registers in = machine().client_registers();
    in.set_bx(kMcastHash0);
    in.ecx = interrupts ? 0xA5A55A5A : 0x0F0F1234;
    Registers out = Probe(uint16_t(kWriteReg << 8 | interrupts), in);
    EXPECT_EQ(out.al(), 0);
    EXPECT_EQ(out.ah(), interrupts ? 1 : 0);

    FarAddress value = Given({0, 0, 0, 0});
    in = With({}, value, 0);
    in.set_bx(kMcastHash0);
    out = Probe(uint16_t(kReadReg << 8 | interrupts), in);
    EXPECT_EQ(out.al(), 0);
    EXPECT_EQ(out.ah(), interrupts ? 1 : 0);
    EXPECT_EQ(machine().read32(value), interrupts ? 0xA5A55A5Au : 0x0F0F1234u);

    ASSERT_EQ(nic().access_log().size(), 2u);
    const vpc::RegisterAccess& write = nic().access_log()[0];
    const vpc::RegisterAccess& read = nic().access_log()[1];
    EXPECT_TRUE(write.write && write.kind == vpc::RegisterAccess::Kind::Register);
    EXPECT_EQ(write.offset, kMcastHash0);
    EXPECT_FALSE(read.write);
    EXPECT_EQ(read.offset, kMcastHash0);
    EXPECT_EQ(machine().counts().pci_bios_calls - bios_before, 4u);
    EXPECT_EQ(nic().counters().config_writes - before.config_writes, 3u);  // address, data, address
    EXPECT_EQ(nic().counters().config_reads - before.config_reads, 1u);
  }
}

TEST_F(ProbeTest, UnmaskIrqClearsOnlyTheLinesBitInItsOwn8259) {
  // mov al, 0FFh; out 21h, al; out 0A1h, al; retf
  const uint8_t mask_all[] = {0xB0, 0xFF, 0xE6, 0x21, 0xE6, 0xA1, 0xCB};
  FarAddress mask_routine = machine().place(mask_all, sizeof mask_all);
  struct Case {
    uint16_t line;
    uint8_t mask_bit;
    uint16_t port;
  };
  for (const Case& c : {Case{3, 0xF7, 0x21}, Case{10, 0xFB, 0xA1}}) {
    SCOPED_TRACE(c.line);
    machine().far_call(mask_routine, machine().client_registers());
    machine().set_io_log(true);
    machine().clear_io_log();
    Registers in = machine().client_registers();
    in.set_cx(c.line);
    Registers out = Probe(kUnmaskIrq << 8, in);
    machine().set_io_log(false);
    EXPECT_EQ(out.al(), c.mask_bit);  // irq_mask_bit
    EXPECT_EQ(machine().pic_mask(false), c.port == 0x21 ? c.mask_bit : 0xFF);
    EXPECT_EQ(machine().pic_mask(true), c.port == 0xA1 ? c.mask_bit : 0xFF);
    // One read and one write of that 8259's mask, nothing else.
    ASSERT_EQ(machine().io_log().size(), 2u);
    EXPECT_EQ(machine().io_log()[0].port, c.port);
    EXPECT_FALSE(machine().io_log()[0].write);
    EXPECT_EQ(machine().io_log()[1].port, c.port);
    EXPECT_TRUE(machine().io_log()[1].write);
    EXPECT_EQ(machine().io_log()[1].value, c.mask_bit);
  }
}

TEST_F(ProbeTest, PciReadStoresTheValueEvenWhenTheBiosFails) {
  struct Case {
    uint8_t size;
    uint16_t function;
  };
  for (const Case& c : {Case{1, 0xB108}, Case{2, 0xB109}, Case{4, 0xB10A}}) {
    SCOPED_TRACE(int(c.size));
    // Configuration offset 0: the vendor identifier, then the device identifier.
    const uint32_t identity = uint32_t(Q7_PCI_DEVICE_ID) << 16 | Q7_PCI_VENDOR_ID;
    const uint32_t mask = c.size == 4 ? 0xFFFFFFFFu : (1u << (8 * c.size)) - 1;
    for (bool fail : {false, true}) {
      SCOPED_TRACE(fail ? "failing" : "succeeding");
      machine().pci_bios_faults().errors.clear();
      if (fail)
        machine().pci_bios_faults().errors.push_back({c.function, -1, 0x00, 0x87, 1});
      FarAddress out_value = Given({0xAA, 0xAA, 0xAA, 0xAA, 0xAA});
      Registers in = With({}, out_value, 0);
      in.set_dx(0x00);
      Registers out = Probe(uint16_t(kPciRead << 8 | c.size), in);
      EXPECT_EQ(out.al(), fail ? 0x87 : 0x00);
      std::vector<uint8_t> stored = machine().read_bytes(out_value, 5);
      uint32_t value = 0;
      std::memcpy(&value, stored.data(), 4);
      EXPECT_EQ(value & mask, identity & mask);
      EXPECT_EQ(value & ~mask, 0xAAAAAAAAu & ~mask);  // nothing beyond the value's size
      EXPECT_EQ(stored[4], 0xAA);
    }
  }
  machine().pci_bios_faults().errors.clear();
}

TEST_F(ProbeTest, DelaysAskTheBiosForTheWholeProduct) {
  struct Case {
    uint8_t probe;
    uint16_t argument;
    vpc::VirtualTime wait;
  };
  // 66 ms is 66,000 us: CX = 1, DX = 01D0h; truncated to 16 bits it would be 464 us.
  for (const Case& c : {Case{kDelayUs, 500, 500 * vpc::kMicrosecond},
                        Case{kDelayMs, 1, vpc::kMillisecond}, Case{kDelayMs, 66, 66 * vpc::kMillisecond}}) {
    SCOPED_TRACE(c.argument);
    Registers in = machine().client_registers();
    in.set_cx(c.argument);
    vpc::VirtualTime start = machine().now();
    Probe(uint16_t(c.probe << 8), in);
    vpc::VirtualTime elapsed = machine().now() - start;
    EXPECT_GE(elapsed, c.wait);
    EXPECT_LT(elapsed, c.wait + 100 * vpc::kMicrosecond);
  }
}

// A packet-interface call from code that already runs on the driver's stack (as a receiver's
// call does) nests there: it answers correctly and the outer call comes back intact.
TEST_F(ProbeTest, NestedCallFromTheDriversStack) {
  for (uint16_t style : {0, 1}) {
    SCOPED_TRACE(style == 0 ? "INT" : "PUSHF/CLI/CALL FAR");
    for (uint16_t ax : {0x01FF, 0x3077}) {
      SCOPED_TRACE(ax);
      ProbeRegisterBlock block{0x11110000u | ax, 0x22222222, 0x33333333, 0x444444C3, 0x55555555,
                               0x66666666, 0x77777777, 0x4444, 0x5555, 0, 0, 0};
      FarAddress at = machine().client_alloc(sizeof block);
      machine().write(at.linear(), &block, sizeof block);
      machine().allow_writes(at, sizeof block);
      Registers in = Distinct(machine().client_registers());
      in.es = at.segment;
      in.set_di(at.offset);
      Registers out = Probe(uint16_t(kNestedCall << 8 | style), in);
      in.set_ax(uint16_t(kNestedCall << 8 | style));
      ExpectKept(out, in);  // the outer call: every register as it was

      ProbeRegisterBlock got;
      machine().read(at.linear(), &got, sizeof got);
      if (ax == 0x01FF) {
        EXPECT_FALSE(got.flags & vpc::cpu_flags::kCarry);
        EXPECT_EQ(got.eax, 0x11110106u);
        EXPECT_EQ(got.ebx, 0x22220001u);
        EXPECT_EQ(got.ecx, 0x33330100u);
        EXPECT_EQ(got.edx, 0x444400FFu);
        EXPECT_EQ(got.ds, segment());
        EXPECT_EQ(machine().read_string({got.ds, uint16_t(got.esi)}), "q7");
      } else {
        EXPECT_TRUE(got.flags & vpc::cpu_flags::kCarry);
        EXPECT_EQ(got.eax, block.eax);
        EXPECT_EQ(got.edx, 0x44440BC3u);  // DH = BAD_COMMAND, DL kept
        EXPECT_EQ(got.ds, block.ds);
        EXPECT_EQ(got.esi, block.esi);
      }
      EXPECT_EQ(got.edi, block.edi);
      EXPECT_EQ(got.ebp, block.ebp);
      EXPECT_EQ(got.es, block.es);
    }
  }
}

}  // namespace
}  // namespace q7test
