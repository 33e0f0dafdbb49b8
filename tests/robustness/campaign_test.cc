// The bounded campaign that every test run makes, and its determinism.
#include <gtest/gtest.h>

#include "campaign.h"

namespace {

robustness::CampaignOptions Options(uint64_t seed, uint64_t calls, uint64_t frames) {
  robustness::CampaignOptions options;
  options.seed = seed;
  options.calls = calls;
  options.frames = frames;
  options.driver = Q7_DRIVER_DIR;
  return options;
}

void ExpectClean(const robustness::Figures& f) {
  EXPECT_TRUE(f.failures.empty()) << robustness::FormatFigures(f);
  EXPECT_EQ(f.crashes + f.hangs + f.stray_writes + f.segment_overruns + f.violations, 0u);
  EXPECT_EQ(f.frames_misjudged + f.lost_uncounted + f.over_bound, 0u);
}

TEST(CampaignTest, HundredThousandCallsAndFrames) {
  robustness::Figures f = robustness::RunCampaign(Options(20261222, 100000, 100000));
  std::printf("%s", robustness::FormatFigures(f).c_str());
  ExpectClean(f);
  EXPECT_GE(f.calls, 100000u);
  EXPECT_GE(f.frames_injected, 100000u);
  EXPECT_GT(f.delivered, 0u);
  EXPECT_GT(f.refused, 0u);
  EXPECT_GT(f.removals, 0u);
  // Frames meet calls through the whole run, board sequences included, and go on after removals.
  EXPECT_GT(f.calls_with_frames_pending, f.calls / 2);
  EXPECT_GT(f.dropped_by_reset, 0u);
  EXPECT_GT(f.dropped_ring_full, 0u);
  EXPECT_GT(f.after_removal, 0u);
  EXPECT_GT(f.foreign_stack_calls, 0u);
}

// The same seed gives the same run, instruction for instruction.
TEST(CampaignTest, SameSeedSameInstructionCounts) {
  robustness::Figures a = robustness::RunCampaign(Options(99, 3000, 3000));
  robustness::Figures b = robustness::RunCampaign(Options(99, 3000, 3000));
  ExpectClean(a);
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.driver_instructions, b.driver_instructions);
  EXPECT_EQ(a.virtual_ns, b.virtual_ns);
  EXPECT_EQ(a.delivered, b.delivered);
  robustness::Figures c = robustness::RunCampaign(Options(100, 3000, 3000));
  EXPECT_NE(a.instructions, c.instructions);
}

}  // namespace
