// The benchmark's figures as a guard: the budgets that the driver meets, and its instruction
// counts of today with a small margin, so that a change that makes a hot path longer fails
// here. Counts are exact and deterministic; nothing is timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "bench/bench.h"

namespace {

const q7bench::Figures& Figures() {
  static const q7bench::Figures figures = q7bench::Measure({.driver_dir = Q7_DRIVER_DIR, .speed = false});
  return figures;
}

// A figure may fall (then lower `today` here), but not rise by more than 2% or 2 instructions.
struct Guard {
  const char* name;
  double figure;
  double today;
};

TEST(Bench, InstructionCountsStayWhereTheyAre) {
  const q7bench::Figures& f = Figures();
  std::printf("%s", q7bench::Table(f).c_str());
  const Guard guards[] = {
      {"send_pkt 60 bytes, reclaims one", double(f.send[0].steady.instructions), 181},
      {"send_pkt 60 bytes, nothing to reclaim", double(f.send[0].idle.instructions), 144},
      {"send_pkt 1514 bytes, reclaims one", double(f.send[1].steady.instructions), 182},
      {"received frame, 60 bytes, 4 per interrupt", f.ReceivePerFrame(0, 1), 142},
      {"received frame, 1514 bytes, 16 per interrupt", f.ReceivePerFrame(1, 2), 143},
      {"fixed part of an interrupt", double(f.interrupt_fixed.instructions), 108},
      {"driver_info", double(f.driver_info.instructions), 24},
      {"get_statistics", double(f.get_statistics.instructions), 17},
  };
  for (const Guard& g : guards)
    EXPECT_LE(g.figure, std::max(g.today * 1.02, g.today + 2)) << g.name;
}

// The budgets of instructions and of the stack (the resident size's are explained in the
// README: a packet call may bring the board up, so the whole bring-up stays resident).
TEST(Bench, InstructionAndStackBudgets) {
  const q7bench::Figures& f = Figures();
  for (size_t size = 0; size < f.receive.size(); ++size)
    for (size_t burst : {1u, 2u})
      EXPECT_LE(f.ReceiveAmortised(size, burst), 200) << f.receive[size].frame_bytes << " bytes, burst " << burst;
  EXPECT_LE(f.interrupt_fixed.instructions, 120u);
  for (const q7bench::SendFigures& s : f.send)
    EXPECT_LE(s.idle.instructions, 150u) << s.frame_bytes;
  EXPECT_LE(f.driver_info.instructions, 40u);
  EXPECT_LE(f.get_statistics.instructions, 40u);
  EXPECT_LE(f.stacks.block, q7bench::BlockNeeded(f.stacks));
  EXPECT_LE(f.stacks.size, q7bench::StackNeeded(f.stacks));
}

TEST(Bench, OneCopyPerFrameInBothDirections) {
  for (const q7bench::CopyFigures& c : Figures().copy) {
    EXPECT_EQ(c.send_dwords, c.frame_bytes / 4) << c.frame_bytes;
    EXPECT_EQ(c.receive_dwords, c.frame_bytes / 4) << c.frame_bytes;
  }
}

// The split from the map adds up to what DOS keeps; a block holds the deepest use with room for
// the PCI BIOS and a receiver, and the stack two blocks and two as_send_pkt upcalls.
TEST(Bench, ResidentLayoutAndStack) {
  const q7bench::Figures& f = Figures();
  EXPECT_EQ(f.layout.total(), f.layout.dos_block);
  EXPECT_GE(f.stacks.block, q7bench::DeepestUse(f.stacks) + 1024);
  EXPECT_GE(f.stacks.size, q7bench::StackNeeded(f.stacks));
  EXPECT_GE(f.stacks.receiver_left, 1024u);
}

}  // namespace
