// The CPU loop: the unicorn 2.0.1 canaries, interrupt delivery, exact instruction counts.
#include <gtest/gtest.h>

#include "cpu_snippets.h"
#include "fixture.h"
#include "vpc/machine/machine_impl.h"

namespace vpc::testing {
namespace {

namespace labels = guest::cpu_snippets_labels;

class CpuTest : public MachineTest {
 protected:
  void SetUp() override { code = m.place(guest::cpu_snippets, sizeof guest::cpu_snippets); }
  FarAddress at(uint16_t label) const { return FarAddress{code.segment, label}; }
  Registers call(uint16_t label, Registers in) { return m.far_call(at(label), in); }

  FarAddress code;
};

// Canary: a program whose CS is not 0 runs across many slices (each device event ends one)
// and still returns to the right place with exact counts.
TEST_F(CpuTest, RunsWithNonZeroCodeSegmentAcrossManySlices) {
  ASSERT_NE(code.segment, 0);
  int events = 0;
  std::function<void()> tick = [&] {
    if (++events < 2000) m.clock().schedule(m.now() + 500, tick);
  };
  m.clock().schedule(m.now() + 500, tick);
  Registers in = m.client_registers();
  in.ecx = 50000;
  Registers out = call(labels::count_loop, in);
  EXPECT_EQ(out.ax(), 50000);
  EXPECT_EQ(out.cx(), 0);
  EXPECT_GT(events, 1000);
  EXPECT_EQ(m.last_call().instructions, 2u * 50000 + 1);
  EXPECT_EQ(out.ss, in.ss != 0 ? in.ss : m.client_psp());
  EXPECT_EQ(out.sp(), 0xFFF0);  // the far return took the client's return address
}

TEST_F(CpuTest, RepStringInstructionCountsOnceWithItsIterationsApart) {
  for (uint16_t count : {0, 1, 100}) {
    Registers in = m.client_registers();
    FarAddress buffer = m.client_alloc(128);
    in.es = buffer.segment;
    in.edi = buffer.offset;
    in.ecx = count;
    in.eax = 0x5A;
    call(labels::rep_fill, in);
    EXPECT_EQ(m.last_call().instructions, 3u) << count;
    EXPECT_EQ(m.last_call().rep_iterations, count) << count;
    EXPECT_EQ(m.read8(buffer + uint16_t(count ? count - 1 : 0)), count ? 0x5A : 0) << count;
  }
}

TEST_F(CpuTest, CodeWrittenByTheGuestIsCountedAsItIsNow) {
  call(labels::smc_run, m.client_registers());
  // call, 4 (three NOPs, RET), mov, call, 3 (XOR, NOP, RET), lret
  EXPECT_EQ(m.last_call().instructions, 11u);
}

// Canary: the interrupt hook does the vectoring; a guest hook chained to the firmware with a
// far jump reaches the service, and one chained with PUSHF/CALL FAR gets its flag back.
TEST_F(CpuTest, GuestHookChainsToTheFirmware) {
  m.write32(at(labels::hook10_old), m.vector(0x10).segment * 0x10000u + m.vector(0x10).offset);
  m.set_vector(0x10, at(labels::hook10));
  Registers in = m.client_registers();
  in.eax = 0x0E41;
  m.call_interrupt(0x10, in);
  in.eax = 0x0E42;
  m.call_interrupt(0x10, in);
  EXPECT_EQ(m.read16(at(labels::hook10_count)), 2);
  EXPECT_EQ(m.console().rows()[0], "AB");

  m.write32(at(labels::hook16_old), m.vector(0x16).segment * 0x10000u + m.vector(0x16).offset);
  m.set_vector(0x16, at(labels::hook16));
  in.eax = 0x0100;
  EXPECT_TRUE(m.call_interrupt(0x16, in).zero());
  m.press_key(0x1E61);
  Registers out = m.call_interrupt(0x16, in);
  EXPECT_FALSE(out.zero());
  EXPECT_EQ(out.ax(), 0x1E61);
  EXPECT_EQ(m.read16(at(labels::hook16_count)), 2);
}

// Canary: a hardware interrupt is taken between slices only while IF is set and the 8259
// lets it through.
TEST_F(CpuTest, HardwareInterruptWaitsForInterruptFlagAndMask) {
  struct Case {
    const char* name;
    bool unmask_before;
    uint8_t unmask_in_routine;
    uint16_t expected_seen;
  } cases[] = {
      {"IF clear until STI", true, 0, 100},
      {"masked in the 8259 throughout", false, 0, 0xFFFF},
      {"unmasked by the routine while IF is clear", false, 1, 100},
  };
  m.set_vector(0x0B, at(labels::irq3_handler));
  const uint8_t out21[] = {0xE6, 0x21, 0xCB};  // out 21h, al; retf
  FarAddress set_mask = m.place(out21, sizeof out21);
  auto master_mask = [&](uint8_t mask) {
    Registers r = m.client_registers();
    r.eax = mask;
    m.far_call(set_mask, r);
  };
  const uint8_t masked = m.pic_mask(false) | 0x08, open = uint8_t(masked & ~0x08);
  for (const Case& c : cases) {
    m.write16(at(labels::progress), 0);
    m.write16(at(labels::seen), 0xFFFF);
    master_mask(c.unmask_before ? open : masked);
    m.pulse_irq(3);
    Registers in = m.client_registers();
    in.set_flag(cpu_flags::kInterrupt, false);
    in.ebx = c.unmask_in_routine;
    call(labels::if_window, in);
    EXPECT_EQ(m.read16(at(labels::seen)), c.expected_seen) << c.name;
    if (c.expected_seen == 0xFFFF) {
      master_mask(open);  // still requested: taken as soon as the mask allows
      EXPECT_EQ(m.read16(at(labels::seen)), 200) << c.name;
    }
    EXPECT_EQ(m.pic_in_service(false), 0) << c.name;
    master_mask(masked);
  }
  ASSERT_EQ(m.interrupt_log().size(), 3u);
  for (const auto& record : m.interrupt_log()) {
    EXPECT_EQ(record.line, 3);
    EXPECT_EQ(record.vector, 0x0B);
    EXPECT_TRUE(record.completed);
    EXPECT_EQ(record.cost.instructions, 9u);  // the handler, IRET included
  }
}

// The host rewrites the instruction that an interrupt returns to (as a test writes a routine
// again) and raises a second interrupt, which is taken right there, before the block,
// translated again, runs: both interrupts have returned, each with its own cost, and the new
// instruction runs. (The first used to stay open for ever when its return address was a block
// found stale, and its cost went to the caller.)
TEST_F(CpuTest, InterruptReturningToRewrittenCodeReturnsOnce) {
  FarAddress c;
  FarAddress rewrite = m.host_routine([&](Registers&) {
    m.write8(c + 2, 2);
    m.pulse_irq(4);
  });
  uint8_t bytes[] = {
      0xFB,                                // 0: sti (the interrupt is taken after it)
      0xB0, 0x01,                          // 1: mov al, 1   (rewritten to mov al, 2)
      0x90, 0x90,                          // 3: nop; nop
      0xFA,                                // 5: cli
      0xCB,                                // 6: retf
      0x90, 0x90, 0x90, 0x90, 0x90, 0x90,  // 7: IRQ 3: six NOPs
      0x50, 0xB0, 0x20, 0xE6, 0x20,        // 13: push ax; mov al, 20h; out 20h, al
      0x9A, 0, 0, 0, 0,                    // 18: call far rewrite
      0x58, 0xCF,                          // 23: pop ax; iret
      0x50, 0xB0, 0x20, 0xE6, 0x20, 0x58,  // 25: IRQ 4: push ax; mov al, 20h; out 20h, al; pop ax
      0xCF,                                // 31: iret
  };
  c = m.place(bytes, sizeof bytes);
  m.write16(c + 19, rewrite.offset);
  m.write16(c + 21, rewrite.segment);
  m.set_vector(0x0B, c + 7);
  m.set_vector(0x0C, c + 25);
  const uint8_t out21[] = {0xE6, 0x21, 0xCB};  // out 21h, al; retf
  Registers mask = m.client_registers();
  mask.eax = m.pic_mask(false) & ~0x18;
  m.far_call(m.place(out21, sizeof out21), mask);
  call(labels::smc_run, m.client_registers());  // the CPU warmed up; its interrupts apart
  m.clear_interrupt_log();

  Registers in = m.client_registers();
  in.set_flag(cpu_flags::kInterrupt, false);
  in.eax = 0;
  m.far_call(c + 1, in);  // translates the block at 1 as it is now
  m.pulse_irq(3);
  Registers out = m.far_call(c, in);
  EXPECT_EQ(out.eax & 0xFF, 2u);
  ASSERT_EQ(m.interrupt_log().size(), 2u);
  EXPECT_EQ(m.interrupt_log()[0].vector, 0x0B);
  EXPECT_EQ(m.interrupt_log()[1].vector, 0x0C);
  for (const auto& record : m.interrupt_log()) EXPECT_TRUE(record.completed) << int(record.vector);
  EXPECT_EQ(m.interrupt_log()[1].cost.instructions, 5u);  // the IRQ 4 handler, IRET included
  // sti, mov, two NOPs, cli, retf, and the two handlers
  EXPECT_EQ(m.last_call().instructions, 6u + m.interrupt_log()[0].cost.instructions + 5u);
}

// Canary: with the guard's memory-read hook installed, unicorn leaves EIP at the linear
// address of a RETF; the loop must land every kind of far return where it popped.
TEST_F(CpuTest, FarReturnsLandWhereTheyPopped) {
  for (uint16_t target : {labels::target_plain, labels::target_pop})
    m.write16(at(uint16_t(target + 2)), code.segment);
  m.write16(at(uint16_t(labels::target_wide + 4)), code.segment);
  Registers out = call(labels::far_returns, m.client_registers());
  EXPECT_EQ(out.ax(), 3);
  EXPECT_EQ(out.sp(), 0xFFF0);
  EXPECT_EQ(m.last_call().instructions, 11u);
}

// Canary: stores to pages without code skip unicorn's self-modifying-code check, stores to
// code pages keep it (CodeWrittenByTheGuestIsCountedAsItIsNow runs patched code).
TEST_F(CpuTest, StoresToDataPagesSkipTheCodeCheck) {
  ASSERT_TRUE(CodePages::active()) << "the interposed store check is not in effect";
  FarAddress data{uint16_t(code.segment + 0x200), 0};  // 8 KB above the code: a page of its own
  const CodePages& pages = *m.impl().code_pages_;
  uint64_t fast = pages.fast_stores, checked = pages.deferred_stores;
  Registers in = m.client_registers();
  in.es = data.segment;
  in.edi = 0;
  in.ecx = 1000;
  in.eax = 0xBEEF;
  call(labels::store_loop, in);
  EXPECT_EQ(m.read16(data + 1998), 0xBEEF);
  EXPECT_GE(pages.fast_stores - fast, 1000u);
  EXPECT_LT(pages.deferred_stores - checked, 10u);
}

// Stores beside code that has run, in its page, skip the check; stores over it are left for
// the check when it runs again. (A new emulator: one that machines have used knows more code.)
TEST(CpuCodeStores, BesideAndOverCodeSkipTheCheck) {
  struct Case {
    const char* name;
    uint16_t from;  // first byte stored, from a routine at the start of a page
    uint64_t deferred;
  } cases[] = {{"beside the routine", 16, 0}, {"over the routine", 0, 2}};
  MachineConfig config = MachineTest::Default();
  config.reuse_emulator = false;
  Machine m(config);
  FarAddress code = m.place(guest::cpu_snippets, sizeof guest::cpu_snippets);
  FarAddress buffer = m.client_alloc(0x3000);
  const uint8_t lret[] = {0xCB};
  const CodePages& pages = *m.impl().code_pages_;
  for (const Case& c : cases) {
    uint32_t page = (buffer.linear() + 0xFFF) & ~0xFFFu;
    m.write(page, lret, sizeof lret);
    m.far_call({uint16_t(page >> 4), 0}, m.client_registers());
    uint64_t fast = pages.fast_stores, deferred = pages.deferred_stores;
    Registers in = m.client_registers();
    in.es = uint16_t(page >> 4);
    in.edi = c.from;
    in.ecx = 1000;
    in.eax = 0xBEEF;
    for (int pass = 0; pass < 2; pass++) m.far_call({code.segment, labels::store_loop}, in);
    EXPECT_EQ(m.read16({in.es, uint16_t(c.from + 1998)}), 0xBEEF) << c.name;
    EXPECT_EQ(pages.fast_stores - fast, 2000u - c.deferred) << c.name;
    EXPECT_EQ(pages.deferred_stores - deferred, c.deferred) << c.name;
  }
  EXPECT_TRUE(m.reports().empty()) << m.reports_text();
}

// A block that rewrites its own next instruction runs it as it was, as a 386 runs what its
// prefetch queue holds; the next run of the block runs the new one.
TEST_F(CpuTest, CodeWrittenAheadInItsOwnBlockRunsFromTheNextRun) {
  for (uint16_t expected : {4, 6}) {
    Registers in = m.client_registers();
    in.eax = 5;
    EXPECT_EQ(call(labels::smc_ahead, in).ax(), expected);
    EXPECT_EQ(m.last_call().instructions, 3u);
  }
}

// A machine takes over the emulator of the one before it, with its translations: the code it
// runs is what its own memory holds, however that memory got it.
TEST(CpuEngine, ReusedEmulatorRunsWhatMemoryHolds) {
  const std::vector<uint8_t> one = {0xB8, 0x01, 0x00, 0xCB};  // mov ax, 1; retf
  const std::vector<uint8_t> inc = {0x40, 0xCB};              // inc ax; retf
  enum class How { Place, Poke, GuestStore };
  struct Case {
    const char* name;
    How how;
    const std::vector<uint8_t>* code;
    uint16_t ax;
  } cases[] = {
      {"placed again, the same", How::Place, &one, 1},
      {"placed, other code", How::Place, &inc, 8},
      {"written behind the emulator", How::Poke, &inc, 8},
      {"stored by the guest", How::GuestStore, &inc, 8},
  };
  for (const Case& c : cases) {
    const void* engine;
    FarAddress at;
    {
      Machine first(MachineTest::Default());
      at = first.place(one.data(), one.size());
      EXPECT_EQ(first.far_call(at, first.client_registers()).ax(), 1) << c.name;
      engine = first.impl().engine_.get();
    }
    Machine m(MachineTest::Default());
    ASSERT_EQ(m.impl().engine_.get(), engine) << c.name;
    ASSERT_EQ(m.client_alloc(16).linear(), at.linear()) << c.name;
    FarAddress snippets = m.place(guest::cpu_snippets, sizeof guest::cpu_snippets);
    switch (c.how) {
      case How::Place: m.write(at.linear(), c.code->data(), c.code->size()); break;
      case How::Poke:
        for (size_t i = 0; i < c.code->size(); i++) m.impl().poke8(at.linear() + uint32_t(i), (*c.code)[i]);
        break;
      case How::GuestStore: {
        Registers in = m.client_registers();
        in.es = at.segment;
        in.edi = 0;
        in.ecx = 1;
        in.eax = (*c.code)[0] | (*c.code)[1] << 8;
        m.far_call({snippets.segment, labels::store_loop}, in);
        break;
      }
    }
    Registers in = m.client_registers();
    in.eax = 7;
    EXPECT_EQ(m.far_call(at, in).ax(), c.ax) << c.name;
    EXPECT_EQ(m.last_call().instructions, 2u) << c.name;
    m.write(at.linear(), one.data(), one.size());  // and back, in the same machine
    EXPECT_EQ(m.far_call(at, in).ax(), 1) << c.name;
    EXPECT_TRUE(m.reports().empty()) << m.reports_text();
  }
}

TEST(CpuIfTracking, LongestRunWithInterruptsDisabled) {
  MachineConfig config;
  config.track_interrupt_flag = true;
  Machine m(config);
  FarAddress code = m.place(guest::cpu_snippets, sizeof guest::cpu_snippets);
  Registers in = m.client_registers();
  m.far_call({code.segment, labels::if_window}, in);
  // 100 iterations of two instructions with IF clear, to within a block either side.
  EXPECT_GE(m.last_call().longest_if_clear, 200u);
  EXPECT_LE(m.last_call().longest_if_clear, 210u);
  EXPECT_TRUE(m.reports().empty()) << m.reports_text();
}

TEST_F(CpuTest, PortsNothingAnswersReadAllOnes) {
  Registers in = m.client_registers();
  in.edx = 0x02F8;
  m.clear_io_log();
  Registers out = call(labels::read_ports, in);
  EXPECT_EQ(out.bl(), 0xFF);
  EXPECT_EQ(out.cx(), 0xFFFF);
  EXPECT_EQ(out.esi, 0xFFFFFFFFu);
  ASSERT_EQ(m.io_log().size(), 3u);
  EXPECT_EQ(m.io_log()[2].size, 4);
  EXPECT_EQ(m.last_call().io_accesses, 3u);
  in.edx = 0x21;  // the master 8259's mask answers
  EXPECT_EQ(call(labels::read_ports, in).bl(), m.pic_mask(false));
}

// Canary: HLT ends a run; idle time passes to the next event, and the timer tick is taken.
TEST_F(CpuTest, IdleMachineTakesTimerTicks) {
  uint32_t before = m.read32({0x40, 0x6C});
  uint64_t interrupts = m.counts().hardware_interrupts;
  m.advance(kSecond);
  EXPECT_EQ(m.read32({0x40, 0x6C}) - before, 18u);
  EXPECT_EQ(m.counts().hardware_interrupts - interrupts, 18u);
  EXPECT_GE(m.now(), kSecond);
}

TEST_F(CpuTest, FaultsAndDeadHaltsAreReported) {
  call(labels::divide_by_zero, m.client_registers());
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, ReportKind::CpuFault);
  EXPECT_NE(reports[0].text.find("divide error at"), std::string::npos) << reports[0].text;

  call(labels::halt_forever, m.client_registers());
  reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, ReportKind::Halted);
}

TEST_F(CpuTest, SameInputsGiveSameCountsAndTimes) {
  auto run = [] {
    Machine machine(MachineTest::Default());
    FarAddress code = machine.place(guest::cpu_snippets, sizeof guest::cpu_snippets);
    Registers in = machine.client_registers();
    in.ecx = 1000;
    machine.far_call({code.segment, labels::count_loop}, in);
    machine.advance(200 * kMillisecond);
    return std::make_pair(machine.counts().instructions, machine.now());
  };
  EXPECT_EQ(run(), run());
}

}  // namespace
}  // namespace vpc::testing
