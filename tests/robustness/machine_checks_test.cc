// The machine's checks that every driver test relies on: the packet interface's buffers in the
// write guard, vectors set by a resident program, the memory arena, and a hook at an exact
// instruction boundary.
#include <gtest/gtest.h>

#include "boundary.h"
#include "vpc/machine/machine.h"

namespace {

using vpc::FarAddress;
using vpc::Registers;
using vpc::ReportKind;

namespace labels = rguest::boundary_labels;

class MachineChecksTest : public ::testing::Test {
 protected:
  MachineChecksTest() : m(Config()) {}
  static vpc::MachineConfig Config() {
    vpc::MachineConfig config;
    config.program_path = {ROBUSTNESS_GUEST_DIR};
    config.timer_tick = false;
    return config;
  }
  std::vector<vpc::Report> TakeReports() {
    auto reports = m.reports();
    m.clear_reports();
    return reports;
  }
  void TearDown() override { EXPECT_EQ(m.reports_text(), ""); }

  vpc::Machine m;
};

// ---- Interrupts at instruction boundaries

class BoundaryTest : public MachineChecksTest {
 protected:
  void SetUp() override {
    code = m.place(rguest::boundary, sizeof rguest::boundary);
    m.set_vector(0x0B, at(labels::irq3_handler));
    m.far_call(at(labels::unmask_irq3), m.client_registers());
  }
  FarAddress at(uint16_t label) const { return {code.segment, label}; }
  // Calls LABEL with an IRQ 3 edge raised after K of its instructions.
  Registers CallInterruptedAt(uint16_t label, uint64_t k, Registers in) {
    m.write16(at(labels::seen_count), 0);
    m.at_instruction(k, [this] { m.pulse_irq(3); });
    return m.far_call(at(label), in);
  }
  FarAddress code;
};

// Every boundary of straight-line code: the handler sees the work of exactly K instructions,
// and the interrupted routine still ends with its full result.
TEST_F(BoundaryTest, InterruptTakenAtEachBoundaryOfStraightLineCode) {
  for (uint64_t k = 0; k <= 10; ++k) {
    Registers in = m.client_registers();
    in.eax = 0;
    Registers out = CallInterruptedAt(labels::count_up, k, in);
    EXPECT_EQ(m.read16(at(labels::seen_count)), 1) << k;
    EXPECT_EQ(m.read16(at(labels::seen_ax)), k) << k;
    EXPECT_EQ(out.ax(), 10) << k;
    EXPECT_EQ(m.last_call().instructions, 11u + 8u) << k;  // the routine, then the handler
  }
}

// Between the iterations of a REP string instruction, as on a real processor: the handler
// sees the count still to go, and the fill resumes and completes.
TEST_F(BoundaryTest, InterruptTakenBetweenRepIterations) {
  std::vector<uint16_t> seen;
  for (uint64_t k = 0; k <= 7; ++k) {
    FarAddress buffer = m.client_alloc(16);
    Registers in = m.client_registers();
    in.eax = 0x5A;
    in.ecx = 5;
    in.es = buffer.segment;
    in.edi = buffer.offset;
    Registers out = CallInterruptedAt(labels::rep_fill, k, in);
    ASSERT_EQ(m.read16(at(labels::seen_count)), 1) << k;
    seen.push_back(m.read16(at(labels::seen_cx)));
    EXPECT_EQ(out.cx(), 0) << k;
    EXPECT_EQ(m.read_bytes(buffer, 6), (std::vector<uint8_t>{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0}))
        << k;
  }
  // Before CLD, before the REP, then one iteration less each time, then at the LRET.
  EXPECT_EQ(seen, (std::vector<uint16_t>{5, 5, 4, 3, 2, 1, 0, 0}));
}

// With IF clear at the boundary the interrupt waits, exactly as the processor holds it.
TEST_F(BoundaryTest, InterruptAtABoundaryWithInterruptsDisabledWaits) {
  Registers in = m.client_registers();
  in.eax = 0;
  in.set_flag(vpc::cpu_flags::kInterrupt, false);
  CallInterruptedAt(labels::count_up, 4, in);
  EXPECT_EQ(m.read16(at(labels::seen_count)), 0);
  EXPECT_NE(m.pic_requests(false) & 0x08, 0);
  m.advance(vpc::kMicrosecond);
  EXPECT_EQ(m.read16(at(labels::seen_count)), 1);
  EXPECT_EQ(m.read16(at(labels::seen_ax)), 0);  // taken in the idle loop
}

// Time that runs out while a handler runs does not cut the handler short: advance() returns
// once the processor is back where it waits, with the handler's work done.
TEST_F(BoundaryTest, AdvanceLetsARunningHandlerFinish) {
  m.set_vector(0x0B, at(labels::slow_handler));
  m.write16(at(labels::seen_count), 0);
  m.pulse_irq(3);
  m.advance(vpc::kMicrosecond);  // the handler needs about 20 us
  EXPECT_EQ(m.read16(at(labels::seen_count)), 1);
  EXPECT_EQ(m.pic_in_service(false), 0);
  ASSERT_EQ(m.interrupt_log().size(), 1u);
  EXPECT_TRUE(m.interrupt_log()[0].completed);
}

// An interrupt that is taken right where the previous one returned (it was requested while
// the first ran) ends both: each is recorded complete, so that nothing counts as still inside a
// handler afterwards (DOS called then is no reentry).
TEST_F(BoundaryTest, BackToBackInterruptsAtOneReturnPointBothComplete) {
  m.at_instruction(2, [this] {
    m.pulse_irq(3);
    m.at_instruction(3, [this] { m.pulse_irq(3); });  // inside the first handler, before its EOI
  });
  Registers in = m.client_registers();
  in.eax = 0;
  m.far_call(at(labels::count_up), in);
  EXPECT_EQ(m.read16(at(labels::seen_count)), 2);
  ASSERT_EQ(m.interrupt_log().size(), 2u);
  EXPECT_TRUE(m.interrupt_log()[0].completed);
  EXPECT_TRUE(m.interrupt_log()[1].completed);
  Registers dos = m.client_registers();
  dos.eax = 0x3000;  // DOS version: must not count as called inside an interrupt
  m.call_interrupt(0x21, dos);
}

// ---- The packet interface's buffers, with pdsmock.com as the packet driver

class PdsGuardTest : public MachineChecksTest {
 protected:
  void SetUp() override {
    m.watch_packet_interface(0x60);
    vpc::ProgramResult r = m.run("pdsmock");
    ASSERT_TRUE(r.resident) << m.reports_text();
    psp = r.psp;
    buffer = m.client_alloc(64);
    receiver = m.host_routine([this](Registers& r) {
      if (r.ax() == 0) {
        r.es = answer.segment;
        r.set_di(answer.offset);
      }
    });
    Registers in = m.client_registers();
    in.es = receiver.segment;
    in.set_di(receiver.offset);
    Call(0x0200, in);
  }
  Registers Call(uint16_t ax, Registers in) {
    in.set_ax(ax);
    return m.call_interrupt(0x60, in);
  }
  // A call that hands the driver BUFFER (ES:DI and DS:SI) as CX bytes and has it write BL.
  void CallWriting(uint8_t function, uint16_t cx, uint8_t writes, FarAddress at) {
    Registers in = m.client_registers();
    in.es = in.ds = at.segment;
    in.set_di(at.offset);
    in.set_si(at.offset);
    in.set_cx(cx);
    in.set_bl(writes);
    Call(uint16_t(function << 8), in);
  }
  size_t Reported() {
    size_t n = 0;
    for (const vpc::Report& r : TakeReports())
      n += r.kind == ReportKind::WriteOutside;
    return n;
  }

  uint16_t psp = 0;
  FarAddress buffer, receiver, answer;
};

TEST_F(PdsGuardTest, CallBuffersAreWritableOnlyAsHandedOver) {
  struct Case {
    const char* name;
    uint8_t function;
    uint16_t cx;
    uint8_t writes;
    bool reported;
  } cases[] = {
      {"get_address within CX", 6, 6, 6, false},
      {"get_address past CX", 6, 5, 6, true},
      {"send_pkt within its frame", 4, 60, 60, false},
      {"send_pkt past its frame", 4, 20, 21, true},
      {"a function that hands over nothing", 10, 6, 1, true},
  };
  for (const Case& c : cases) {
    CallWriting(c.function, c.cx, c.writes, buffer);
    EXPECT_EQ(Reported(), c.reported ? 1u : 0u) << c.name;
  }
  // A buffer that wraps at the end of its segment is writable on both sides of the wrap.
  FarAddress end{uint16_t(buffer.segment), 0xFFFC};
  CallWriting(6, 6, 6, end);
  EXPECT_EQ(Reported(), 0u);
}

TEST_F(PdsGuardTest, ReceiverAnswerIsWritableUntilItsSecondUpcallReturns) {
  answer = buffer;
  Registers in = m.client_registers();
  in.set_cx(32);
  in.set_bl(32);
  Call(0x2000, in);  // the delivery: within the answer
  EXPECT_EQ(Reported(), 0u);
  Call(0x2100, in);  // a write into it after the second upcall
  EXPECT_EQ(Reported(), 1u);

  in.set_bl(33);  // one byte more than the receiver asked for
  Call(0x2000, in);
  EXPECT_EQ(Reported(), 1u);

  answer = {0, 0};  // a refusal hands over nothing
  in.set_bl(1);
  in.set_bh(1);
  Call(0x2000, in);
  EXPECT_EQ(Reported(), 1u);
}

// A receiver registered by a call that an interrupt follows at once (the caller had interrupts
// enabled, the interrupt was waiting): its first upcall already counts, and its answer is
// writable.
TEST_F(PdsGuardTest, ReceiverRegisteredRightBeforeAnInterruptIsKnown) {
  FarAddress code = m.place(rguest::boundary, sizeof rguest::boundary);
  m.set_vector(0x0B, {code.segment, labels::delivering_handler});
  m.far_call({code.segment, labels::unmask_irq3}, m.client_registers());
  answer = buffer;
  FarAddress second = m.host_routine([this](Registers& r) {
    if (r.ax() == 0) {
      r.es = answer.segment;
      r.set_di(answer.offset);
    }
  });
  m.pulse_irq(3);
  Registers in = m.client_registers();  // interrupts enabled: taken as the call returns
  in.es = second.segment;
  in.set_di(second.offset);
  Call(0x0200, in);
  EXPECT_EQ(m.read16({code.segment, labels::seen_count}), 1);
  EXPECT_EQ(Reported(), 0u);
  EXPECT_EQ(m.read8(buffer + 15), 0xA5);
}

TEST_F(PdsGuardTest, VectorsSetByAWatchedProgramAreRecorded) {
  ASSERT_FALSE(m.vector_changes().empty());
  EXPECT_EQ(m.vector_changes().back().vector, 0x60);
  EXPECT_EQ(m.vector_changes().back().psp, psp);
  FarAddress before = m.vector(0x1C);
  Call(0x221C, m.client_registers());
  const vpc::VectorChange& change = m.vector_changes().back();
  EXPECT_EQ(change.vector, 0x1C);
  EXPECT_EQ(change.before, before);
  EXPECT_EQ(change.after, m.vector(0x60));
}

TEST_F(MachineChecksTest, ArenaProblemsAreNamed) {
  EXPECT_EQ(m.arena_problems(), "");
  vpc::ProgramResult r = m.run("pdsmock");
  ASSERT_TRUE(r.resident);
  EXPECT_EQ(m.arena_problems(), "");
  uint32_t mcb = (uint32_t(r.psp) - 1) * 16;
  uint8_t type = m.read8({uint16_t(r.psp - 1), 0});
  m.write(mcb, "X", 1);
  EXPECT_NE(m.arena_problems().find("type 58"), std::string::npos) << m.arena_problems();
  m.write(mcb, &type, 1);
  // The program's own block freed while a block of its own stays: an orphan.
  uint16_t owner = 0;
  m.write(mcb + 1, &owner, 2);
  EXPECT_NE(m.arena_problems().find("owns no PSP block"), std::string::npos) << m.arena_problems();
}

}  // namespace
