// REP string instructions, LOOPs onto themselves and loops that count a word in memory: the
// iterations the host runs in one step leave what the emulator's own iterations leave
// (registers, memory, counts, time, guard reports), where the host may take them and where it
// must not.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "host_steps.h"
#include "vpc/machine/machine_impl.h"

namespace vpc::testing {
namespace {

namespace labels = guest::host_steps_labels;

// Outcome reads 40h bytes at each address, and AFFC0h + 40h is B0000h, the end of the segment. The
// case that stores 32 bytes from A000:FFF8 puts 8 at the top and, after the wrap, 24 at the
// bottom, so both windows are needed to see it.
constexpr uint32_t kVideoLow = 0xA0000, kVideoHigh = 0xAFFC0;  // both ends of segment A000h

// A machine with the routines and, in the client's memory, a source area of distinct bytes
// and a destination area.
struct Bench {
  // Every step here runs in the same order whatever host_steps is, so the two machines of a case
  // get the same layout and their outcomes can be compared address by address.
  explicit Bench(bool host_steps) : m(Config(host_steps)) {
    code = m.place(guest::host_steps, sizeof guest::host_steps);
    range = m.count_range(code.linear(), code.linear() + sizeof guest::host_steps);
    // A range's entries count the blocks that begin at its first byte, so these ranges may overlap
    // and all run to the end of the code without disturbing each other's counts.
    for (uint16_t label : {labels::count_up_test, labels::count_up_count})
      heads.push_back(m.count_range(at(label).linear(), code.linear() + sizeof guest::host_steps));
    data = m.client_alloc(0x3000);
    // The step of 7 is odd, so any 256 neighbouring bytes are all different (3, 10, 17, ...) and a
    // copy that is off by a few bytes shows in the data.
    for (uint16_t i = 0; i < 0x1000; i++) m.write8(src() + i, uint8_t(i * 7 + 3));
  }
  static MachineConfig Config(bool host_steps) {
    MachineConfig config = MachineTest::Default();
    // This setting is the only difference between the two machines that a case compares.
    config.host_steps = host_steps;
    return config;
  }
  // A label is taken as an offset in the code's segment, and code.offset is not added. This holds
  // only while the routines are placed at the offset their labels count from.
  FarAddress at(uint16_t label) const { return {code.segment, label}; }
  FarAddress src() const { return data; }
  // The 1800h bytes from here to the end of the block are the room a case has; the source pattern
  // ends at 1000h, below it.
  FarAddress dst() const { return data + 0x1800; }
  // Free memory above the client's block: not the client's.
  FarAddress beyond() {
    // The highest end among the client's blocks is turned into a segment 10h paragraphs, or 256
    // bytes, further up. It is worked out anew on each call, so setup and the reading in Call
    // agree only while the client's blocks stay as they are.
    uint32_t end = 0;
    for (const auto& block : m.blocks_of(m.client_psp())) end = std::max(end, block.second);
    return FarAddress{uint16_t(end / 16 + 0x10), 0};
  }
  // Loads the full 32-bit registers, so a case that wants something in the upper halves, or
  // another segment in DS, must set it after this call.
  void point(Registers& r, FarAddress source, FarAddress destination, uint32_t count) {
    r.ds = source.segment;
    r.esi = source.offset;
    r.es = destination.segment;
    r.edi = destination.offset;
    r.ecx = count;
  }

  Machine m;
  FarAddress code, data;
  int range = -1;              // the routines' instructions
  std::vector<int> heads;      // ranges from the counting loop's blocks on: their entries
  std::vector<uint32_t> seen;  // what a case records along the way
  // The handle of the stack that a case's setup watches, kept so that its after step can ask for
  // the depth.
  int stack = -1;
};

// All that a program or a test could see of one call.
struct Outcome {
  Registers out;
  uint64_t instructions = 0, rep_iterations = 0, watched = 0, in_range = 0;
  std::vector<uint64_t> entries;
  VirtualTime time = 0;
  std::vector<uint8_t> data, video, beyond;
  std::string reports;
  std::vector<uint32_t> seen;
  bool operator==(const Outcome&) const = default;
};

// One row of the comparison. setup runs before the measured call, after runs once the call's
// counts are taken but before memory is read, and check looks at the finished outcome.
struct Case {
  const char* name;
  uint16_t routine;
  std::function<void(Bench&, Registers&)> setup;
  // This is checked both ways: true demands at least one iteration on the host, false demands
  // none.
  bool host_steps;  // whether the host may run any iteration here
  std::function<void(Bench&, Outcome&)> after = nullptr;
  std::function<void(const Outcome&)> check = nullptr;  // that the case shows what it names
};

// Runs one case on a machine of its own, so nothing a case patches, watches or allows reaches the
// next. The host's iteration count is returned beside the Outcome because it is the one figure
// meant to differ between the two runs.
std::pair<Outcome, uint64_t> Call(const Case& c, bool host_steps) {
  Bench b(host_steps);
  Registers in = b.m.client_registers();
  c.setup(b, in);
  Outcome o;
  // Taken after setup, because setup may make far calls of its own that move the clock.
  VirtualTime start = b.m.now();
  o.out = b.m.far_call(b.at(c.routine), in);
  // The counts and the time must be read before c.after runs: call_patched makes another far call,
  // which would replace last_call() and add to the ranges.
  o.instructions = b.m.last_call().instructions;
  o.rep_iterations = b.m.last_call().rep_iterations;
  o.watched = b.m.last_call().watched_instructions;
  o.in_range = b.m.range_instructions(b.range);
  for (int head : b.heads) o.entries.push_back(b.m.range_entries(head));
  o.time = b.m.now() - start;
  if (c.after) c.after(b, o);
  o.data = b.m.read_bytes(b.data, 0x3000);
  for (uint32_t at : {kVideoLow, kVideoHigh}) {
    std::vector<uint8_t> bytes(0x40);
    b.m.read(at, bytes.data(), bytes.size());
    o.video.insert(o.video.end(), bytes.begin(), bytes.end());
  }
  // 200h bytes cover the largest write a case makes there, which is 500 bytes.
  o.beyond = b.m.read_bytes(b.beyond(), 0x200);
  o.reports = b.m.reports_text();
  // The order in seen is fixed: first what after pushed, then what a boundary recorded, then the
  // five words at labels::seen. The checks index by it, so seen[0] is the boundary's ECX in a
  // boundary case but the handler's first word in an interrupt case.
  o.seen.insert(o.seen.end(), b.seen.begin(), b.seen.end());
  for (int i = 0; i < 5; i++) o.seen.push_back(b.m.read16(b.at(uint16_t(labels::seen + 2 * i))));
  return {o, b.m.impl().host_steps_};
}

// IRQ 3 to the recording handler, raised by an event AFTER instructions from now.
void InterruptAfter(Bench& b, uint64_t after) {
  // Vector 0Bh belongs to IRQ 3, and clearing bit 3 (08h) of the mask lets that line through.
  b.m.set_vector(0x0B, b.at(labels::irq3_record));
  Registers mask = b.m.client_registers();
  mask.eax = b.m.pic_mask(false) & ~0x08;
  b.m.far_call(b.at(labels::set_mask), mask);
  // The due time is reckoned after the call that sets the mask, since that call takes time itself.
  // Nothing that runs guest code should come between this and the measured call.
  b.m.clock().schedule(b.m.now() + after * b.m.config().instruction_time, [&m = b.m] { m.pulse_irq(3); });
}

// The registers at the boundary AFTER instructions from now.
void BoundaryAfter(Bench& b, uint64_t after) {
  // The callback holds b by reference, which works because the Bench outlives the far call that
  // reaches the boundary. A case calls this last in its setup, as the count starts now.
  b.m.at_instruction(after, [&b] {
    Registers now = b.m.impl().registers();
    b.seen = {now.ecx, now.esi, now.edi, now.eax, now.eflags};
  });
}

// Both ends are excluded: a count equal to the start would mean the loop had not begun, and 0 that
// it had finished, so neither would show an interruption inside it.
void Between(uint32_t value, uint32_t count) {
  EXPECT_GT(value, 0u);
  EXPECT_LT(value, count);
}

// Builds the table from small helpers that return closures. These capture by value, because they
// run after this function has returned and its locals are gone.
std::vector<Case> Cases() {
  auto copy = [](uint32_t count, uint16_t from = 0, uint16_t to = 0) {
    return [=](Bench& b, Registers& r) { b.point(r, b.src() + from, b.dst() + to, count); };
  };
  // Runs the patch target once, then copies "inc ax; inc ax; nop; retf" to TARGET.
  auto patch = [](uint16_t target, uint32_t count) {
    // The target runs first so that its bytes are code that has already run when the copy
    // overwrites them. Only the first four source bytes are replaced; a count of 40 copies 36
    // bytes of the pattern after them.
    return [=](Bench& b, Registers& r) {
      b.m.far_call(b.at(labels::patch_target), b.m.client_registers());
      const uint8_t twice[] = {0x40, 0x40, 0x90, 0xCB};
      for (uint16_t i = 0; i < sizeof twice; i++) b.m.write8(b.src() + i, twice[i]);
      b.point(r, b.src(), b.at(target), count);
    };
  };
  // Starts the target with AX 0 and records the AX it returns: 2 if the two new INC AX ran, 0 if
  // the target was left as it was. Being pushed first, the result is at seen.front().
  auto call_patched = [](Bench& b, Outcome& o) {
    Registers r = b.m.client_registers();
    r.eax = 0;
    o.seen.push_back(b.m.far_call(b.at(labels::patch_target), r).ax());
  };
  // Makes the client itself the watched program, so that the routine's accesses are judged by the
  // guard; writes by unwatched code below 1 MB are not.
  auto watched = [](std::function<void(Bench&, Registers&)> setup) {
    return [=](Bench& b, Registers& r) {
      b.m.watch_program(b.m.client_psp());
      setup(b, r);
    };
  };
  return {
      {"MOVSB forward", labels::movsb, copy(1000), true},
      {"MOVSW backward", labels::movsw,
       [](Bench& b, Registers& r) {
         // Going down, the first word is the highest: 1000 words run from offset 7FEh to 30h,
         // which stays inside both areas.
         b.point(r, b.src() + 0x7FE, b.dst() + 0x7FE, 1000);
         r.set_flag(cpu_flags::kDirection, true);
       },
       true},
      {"MOVSD, a full frame", labels::movsd, copy(378), true},
      {"MOVSB onto its own source, one byte on", labels::movsb,
       [](Bench& b, Registers& r) { b.point(r, b.src(), b.src() + 1, 500); }, true},
      {"MOVSB entered at the instruction", labels::movsb_entry, copy(300), true},
      {"MOVSB from FS", labels::movsb_fs,
       [](Bench& b, Registers& r) {
         // DS is cleared once FS has its value, so a step that ignored the segment override would
         // read from segment 0 and copy the wrong bytes.
         b.point(r, b.src(), b.dst(), 600);
         r.fs = r.ds;
         r.ds = 0;
       },
       true},
      {"STOSW", labels::stosw,
       [](Bench& b, Registers& r) {
         b.point(r, {}, b.dst(), 700);
         r.eax = 0xA55A;
       },
       true},
      {"STOSD with 32-bit addresses", labels::stosd_a32,
       [](Bench& b, Registers& r) {
         // The four bytes of EAX differ, so a store of the wrong width or byte order shows in the
         // data.
         b.point(r, {}, b.dst(), 300);
         r.esi = 0x12340000;
         r.eax = 0x01020304;
       },
       true},
      {"LODSB", labels::lodsb, copy(200), true},
      {"REPE CMPSB up to a difference", labels::cmpsb,
       [](Bench& b, Registers& r) {
         // The areas are made equal and then differ at offset 700, where the source holds 700 * 7
         // + 3 = 4903, or 27h in its low byte, against 0. The compare stops after 701 iterations
         // with 299 left in CX.
         for (uint16_t i = 0; i < 1000; i++) b.m.write8(b.dst() + i, b.m.read8(b.src() + i));
         b.m.write8(b.dst() + 700, 0);
         b.point(r, b.src(), b.dst(), 1000);
       },
       true},
      {"REPE CMPSW equal to the end", labels::cmpsw,
       [](Bench& b, Registers& r) {
         // 600 equal bytes are the 300 words compared, so the instruction ends by its count and
         // not by a difference.
         for (uint16_t i = 0; i < 600; i++) b.m.write8(b.dst() + i, b.m.read8(b.src() + i));
         b.point(r, b.src(), b.dst(), 300);
       },
       true},
      {"REPNE SCASB up to a match", labels::scasb,
       [](Bench& b, Registers& r) {
         b.m.write8(b.dst() + 555, 0x77);
         b.point(r, {}, b.dst(), 1000);
         r.eax = 0x77;
       },
       true},
      {"a source that wraps at the end of its segment", labels::movsb,
       [](Bench& b, Registers& r) { b.point(r, {b.data.segment, 0xFFF0}, b.dst(), 64); }, true},
      {"a destination that wraps at the end of its segment", labels::movsb,
       [](Bench& b, Registers& r) { b.point(r, b.src(), {0xA000, 0xFFF8}, 32); }, true},
      {"32-bit offsets past the end of the segment", labels::movsb_a32,
       [](Bench& b, Registers& r) { b.point(r, {b.data.segment, 0xFFF0}, b.dst(), 64); }, true},
      {"an interrupt from an event inside it", labels::movsb,
       [](Bench& b, Registers& r) {
         // Due 700 instruction times on, well short of the 2000 iterations, so the host has to
         // stop part way and let the interrupt in. The check reads the first word the handler
         // recorded.
         InterruptAfter(b, 700);
         b.point(r, b.src(), b.dst(), 2000);
       },
       true, nullptr, [](const Outcome& o) { Between(o.seen[0], 2000); }},
      {"a boundary inside it", labels::movsb,
       [](Bench& b, Registers& r) {
         b.point(r, b.src(), b.dst(), 2000);
         BoundaryAfter(b, 900);
       },
       true, nullptr, [](const Outcome& o) { Between(o.seen[0], 2000); }},
      {"LOOP onto itself", labels::delay, [](Bench&, Registers& r) { r.ecx = 5000; }, true},
      {"LOOP onto itself from CX 0", labels::delay, [](Bench&, Registers& r) { r.ecx = 0x12340000; }, true},
      {"LOOP onto itself counting ECX", labels::delay_a32, [](Bench&, Registers& r) { r.ecx = 70000; }, true},
      {"LOOP with an interrupt from an event inside it", labels::delay,
       [](Bench& b, Registers& r) {
         InterruptAfter(b, 1500);
         r.ecx = 3000;
       },
       true, nullptr, [](const Outcome& o) { Between(o.seen[0], 3000); }},
      {"LOOP with a boundary inside it", labels::delay,
       [](Bench& b, Registers& r) {
         r.ecx = 3000;
         BoundaryAfter(b, 1234);
       },
       true, nullptr, [](const Outcome& o) { Between(o.seen[0], 3000); }},
      {"LOOP in a watched program", labels::delay,
       watched([](Bench&, Registers& r) { r.ecx = 2000; }), true, nullptr,
       [](const Outcome& o) { EXPECT_EQ(o.watched, 2002u); }},
      {"over code that has run", labels::movsb, patch(labels::patch_target, 4), true, call_patched,
       [](const Outcome& o) { EXPECT_EQ(o.seen.front(), 2u); }},
      {"over its own instruction", labels::movsb_entry,
       [](Bench& b, Registers& r) {
         // The copy replaces the very instruction that is repeating, so the host may not run any
         // of it. The new bytes end in a RETF, so the call still returns.
         const uint8_t nops[] = {0x90, 0x90, 0xCB};  // nop; nop; retf
         for (uint16_t i = 0; i < sizeof nops; i++) b.m.write8(b.src() + i, nops[i]);
         b.point(r, b.src(), b.at(labels::movsb_entry), sizeof nops);
       },
       false},
      {"beside code that has run, in its page", labels::movsb, patch(labels::patch_beside, 40), true, call_patched,
       [](const Outcome& o) { EXPECT_EQ(o.seen.front(), 0u); }},
      {"into a watched stack from below it", labels::stosb,
       [](Bench& b, Registers& r) {
         // The 100h bytes start 10h below the watched stack and go on into it, so the write
         // crosses its lower edge and reaches its deepest byte. The depth read afterwards must
         // match the emulator's.
         b.stack = b.m.watch_stack(b.dst().linear() + 0x100, b.dst().linear() + 0x400);
         b.point(r, {}, b.dst() + 0xF0, 0x100);
       },
       false, [](Bench& b, Outcome& o) { o.seen.push_back(b.m.stack_depth(b.stack)); }},
      {"above 1 MB", labels::stosb, [](Bench& b, Registers& r) { b.point(r, {}, {0xFFFF, 0x0010}, 32); }, false},
      {"watched, into its own memory", labels::stosb,
       watched([](Bench& b, Registers& r) { b.point(r, {}, b.dst(), 500); }), true},
      {"watched, into a buffer it was given", labels::movsb,
       watched([](Bench& b, Registers& r) {
         // The 200h bytes allowed cover all 500 written, so the guard has nothing to report and
         // the host may take the copy.
         b.m.allow_writes(b.beyond(), 0x200);
         b.point(r, b.src(), b.beyond(), 500);
       }),
       true},
      {"watched, outside its memory", labels::movsb,
       watched([](Bench& b, Registers& r) { b.point(r, b.src(), b.beyond(), 100); }), false, nullptr,
       [](const Outcome& o) { EXPECT_NE(o.reports.find("more reports suppressed"), std::string::npos) << o.reports; }},
      {"watched, reading past the end of its segment", labels::movsb_a32,
       watched([](Bench& b, Registers& r) { b.point(r, {b.data.segment, 0xFFF8}, b.dst(), 64); }), true, nullptr,
       [](const Outcome& o) { EXPECT_NE(o.reports.find("passes offset FFFFh"), std::string::npos) << o.reports; }},
      {"a counting loop of two blocks", labels::count_up, [](Bench&, Registers& r) { r.edx = 0; }, true, nullptr,
       [](const Outcome& o) { EXPECT_EQ(o.entries, (std::vector<uint64_t>{2000, 2000})); }},
      {"a counting loop that wraps its register's low half", labels::count_up,
       [](Bench&, Registers& r) { r.edx = 0x7D1; }, true},
      {"a counting loop of one block", labels::count_up_one, [](Bench&, Registers& r) { r.edx = 0; }, true},
      {"a counting loop already at its end", labels::count_up, [](Bench&, Registers& r) { r.edx = 2000; }, false},
      {"a counting loop with an interrupt from an event inside it", labels::count_up,
       [](Bench& b, Registers& r) {
         // From EDX 0 the loop makes 2000 passes, and the event falls among them. The check uses
         // the fourth word the handler recorded.
         InterruptAfter(b, 5000);
         r.edx = 0;
       },
       true, nullptr, [](const Outcome& o) { Between(o.seen[3], 2000); }},
      {"a counting loop with a boundary inside it", labels::count_up_one,
       [](Bench& b, Registers& r) {
         // Here the fourth value is the EAX that BoundaryAfter saved, not a word from the handler.
         r.edx = 0;
         BoundaryAfter(b, 4321);
       },
       true, nullptr, [](const Outcome& o) { Between(o.seen[3], 2000); }},
      {"a count down in a watched program's memory", labels::count_down,
       watched([](Bench& b, Registers& r) {
         b.m.write16(b.dst(), 3000);
         r.ds = b.dst().segment;
         r.ebx = b.dst().offset;
       }),
       true},
      {"a count down outside a watched program's memory", labels::count_down,
       watched([](Bench& b, Registers& r) {
         // The counted word lies outside the client's blocks and no write there is allowed, so the
         // guard must see the emulator's own writes and the host may take none.
         b.m.write16(b.beyond(), 300);
         r.ds = b.beyond().segment;
         r.ebx = b.beyond().offset;
       }),
       false, nullptr, [](const Outcome& o) { EXPECT_NE(o.reports.find("outside its memory"), std::string::npos); }},
      {"a count down in a watched stack", labels::count_down,
       [](Bench& b, Registers& r) {
         // The loop keeps writing the same word, 200h below the stack's top, so the depth does not
         // change from pass to pass. Unlike the store that moves up into a stack, this may run on
         // the host.
         b.stack = b.m.watch_stack(b.dst().linear(), b.dst().linear() + 0x400);
         b.m.write16(b.dst() + 0x200, 1000);
         r.ds = b.dst().segment;
         r.ebx = b.dst().offset + 0x200;
       },
       true, [](Bench& b, Outcome& o) { o.seen.push_back(b.m.stack_depth(b.stack)); }},
      {"a count down of a word of code that has run", labels::count_down,
       [](Bench& b, Registers& r) {
         // Running the target first is what makes the counted word part of code that has run;
         // without it the word would be plain data to the machine.
         b.m.far_call(b.at(labels::patch_target), b.m.client_registers());
         b.m.write16(b.at(labels::patch_target), 0x9002);  // counted down to 9000h: nop; nop
         r.ds = b.code.segment;
         r.ebx = labels::patch_target;
       },
       false, call_patched},
  };
}

// Each case runs once with host steps off, as the reference, and once with them on. The fields are
// compared one by one so that a failure names the case and the part that differs.
TEST(HostStepsTest, HostStepsLeaveWhatTheEmulatorLeaves) {
  for (const Case& c : Cases()) {
    auto [emulated, none] = Call(c, false);
    auto [stepped, host] = Call(c, true);
    // With the setting off the counter must stay at 0, or the reference run would not be the
    // emulator's own work.
    EXPECT_EQ(none, 0u) << c.name;
    EXPECT_EQ(stepped.out, emulated.out) << c.name << "\n" << ToString(stepped.out) << "\n" << ToString(emulated.out);
    EXPECT_EQ(stepped.instructions, emulated.instructions) << c.name;
    EXPECT_EQ(stepped.rep_iterations, emulated.rep_iterations) << c.name;
    EXPECT_EQ(stepped.watched, emulated.watched) << c.name;
    EXPECT_EQ(stepped.in_range, emulated.in_range) << c.name;
    EXPECT_EQ(stepped.time, emulated.time) << c.name;
    EXPECT_EQ(stepped.data, emulated.data) << c.name;
    EXPECT_EQ(stepped.video, emulated.video) << c.name;
    EXPECT_EQ(stepped.beyond, emulated.beyond) << c.name;
    EXPECT_EQ(stepped.reports, emulated.reports) << c.name;
    EXPECT_EQ(stepped.seen, emulated.seen) << c.name;
    // Without this, a case in which the host never stepped in would pass by comparing the emulator
    // with itself.
    EXPECT_EQ(host > 0, c.host_steps) << c.name << ": " << host << " iterations on the host";
    // Only the reference outcome is checked, since the comparisons above already hold the other
    // one to it.
    if (c.check) c.check(emulated);
  }
}

}  // namespace
}  // namespace vpc::testing
