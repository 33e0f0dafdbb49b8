// The guards: writes outside a watched program, segment overruns, accesses above 1 MB, stack depth, attribution.
#include <gtest/gtest.h>

#include "fixture.h"
#include "guarded.h"

namespace vpc::testing {
namespace {

class GuardTest : public MachineTest {
 protected:
  void SetUp() override {
    ProgramResult r = m.run("guarded");
    ASSERT_TRUE(r.resident) << m.reports_text();
    psp = r.psp;
  }
  Registers call(uint8_t function, uint8_t value = 0) {
    Registers in = m.client_registers();
    in.eax = uint32_t(function) << 8 | value;
    in.es = buffer.segment;
    in.edi = buffer.offset;
    return m.call_interrupt(0x62, in);
  }
  uint16_t psp = 0;
  FarAddress buffer;
};

TEST_F(GuardTest, WritesOutsideTheProgramAreReported) {
  buffer = m.client_alloc(16);
  struct Case {
    const char* name;
    uint8_t function;
    bool allow_buffer;
    ReportKind expected;
    bool reported;
  } cases[] = {
      {"into a buffer it was given", 1, true, ReportKind::WriteOutside, false},
      {"into a buffer it was not given", 1, false, ReportKind::WriteOutside, true},
      {"on the caller's stack", 2, false, ReportKind::WriteOutside, false},
      {"into the vector table", 3, false, ReportKind::WriteOutside, true},
  };
  for (const Case& c : cases) {
    m.clear_allowed_writes();
    if (c.allow_buffer) m.allow_writes(buffer, 16);
    call(c.function, 0x5A);
    auto reports = take_reports();
    EXPECT_EQ(reports.size(), c.reported ? 1u : 0u) << c.name;
    if (!reports.empty()) {
      EXPECT_EQ(reports[0].kind, c.expected) << c.name;
      EXPECT_NE(reports[0].text.find("outside its memory"), std::string::npos) << reports[0].text;
    }
  }
  EXPECT_EQ(m.read8(buffer), 0x5A);
}

TEST_F(GuardTest, AccessesPastTheEndOfTheSegmentAreReported) {
  buffer = FarAddress{psp, 0};
  m.allow_writes(buffer.linear(), buffer.linear() + 0x10010);
  for (uint8_t function : {4, 5}) {
    call(function);
    auto reports = take_reports();
    ASSERT_EQ(reports.size(), 1u) << int(function);
    EXPECT_EQ(reports[0].kind, ReportKind::SegmentOverrun) << reports[0].text;
  }
}

// A segment register loaded inside a block is read again for the accesses after the load.
TEST_F(GuardTest, SegmentLoadedInTheBlockIsTheOneJudged) {
  buffer = m.client_alloc(16);
  call(6);
  EXPECT_TRUE(take_reports().empty());
}

TEST_F(GuardTest, UnwatchedCodeIsNotJudgedButHighMemoryIs) {
  // The test client itself writes anywhere it likes, except above 1 MB.
  const uint8_t code[] = {0x6A, 0x00, 0x1F,              // push 0; pop ds
                          0xC6, 0x06, 0x00, 0x02, 0x01,  // mov byte [0x200], 1
                          0x68, 0xFF, 0xFF, 0x1F,        // push 0xFFFF; pop ds
                          0xC6, 0x06, 0x10, 0x00, 0x01,  // mov byte [0x10], 1
                          0xCB};
  m.far_call(m.place(code, sizeof code), m.client_registers());
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, ReportKind::HighMemory);
}

TEST_F(GuardTest, DosCalledInsideAHardwareInterruptIsReported) {
  const uint8_t handler[] = {0x50, 0xB4, 0x30, 0xCD, 0x21,  // push ax; mov ah,30h; int 21h
                             0xB0, 0x20, 0xE6, 0x20,        // mov al,20h; out 20h,al
                             0x58, 0xCF};                   // pop ax; iret
  const uint8_t unmask[] = {0xE4, 0x21, 0x24, 0xF7, 0xE6, 0x21, 0xCB};  // line 3 on; retf
  m.set_vector(0x0B, m.place(handler, sizeof handler));
  m.far_call(m.place(unmask, sizeof unmask), m.client_registers());
  m.pulse_irq(3);
  m.advance(kMillisecond);
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, ReportKind::DosReentry);
}

TEST_F(GuardTest, CountsAndStackDepthOfTheWatchedProgram) {
  buffer = m.client_alloc(16);
  uint16_t client = m.client_psp();
  int stack = m.watch_stack(uint32_t{client} * 16 + 0xF000, uint32_t{client} * 16 + 0xFFF0);
  call(2);
  EXPECT_EQ(m.stack_depth(stack), 6u + 32u) << "the interrupt frame and PUSHAL";
  // handler: cmp, jne, cmp, jne, pushal, popal, iret
  EXPECT_EQ(m.last_call().watched_instructions, 7u);
  EXPECT_EQ(m.last_call().instructions, 7u);
  int range = m.count_range(uint32_t{psp} * 16, uint32_t{psp} * 16 + 0x200);
  uint32_t handler = m.vector(0x62).linear();
  int entry = m.count_range(handler, handler + 1);
  call(2);
  EXPECT_EQ(m.range_instructions(range), 7u);
  EXPECT_EQ(m.range_entries(entry), 1u);
  EXPECT_EQ(m.range_entries(range), 0u) << "the range begins at the PSP, which never runs";
  call(2);
  EXPECT_EQ(m.range_entries(entry), 2u);
}

}  // namespace
}  // namespace vpc::testing
