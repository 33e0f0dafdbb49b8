// The 8254 on virtual time: the BIOS tick, reprogramming, access modes, latches, read-back, modes 0/2/3, counter 2's gate.
#include "vpc/machine/pit.h"

#include <gtest/gtest.h>

#include <vector>

#include "vpc/machine/virtual_clock.h"

namespace vpc {
namespace {

class PitTest : public ::testing::Test {
 protected:
  PitTest() {
    pit.connect_irq0([this] { edges.push_back(Pit::ClocksAt(clock.now())); });
  }
  // Lets time pass to clock C, running the events on the way at their own times.
  void RunToClock(uint64_t c) {
    VirtualTime until = Pit::TimeOfClock(c);
    while (clock.next_event() <= until) {
      clock.set(clock.next_event());
      clock.run_due();
    }
    clock.set(until);
  }
  uint16_t LatchAndRead(int counter) {
    pit.write(Pit::kControl, uint8_t(counter << 6));  // counter latch command
    uint8_t low = pit.read(uint16_t(Pit::kCounter0 + counter));
    return uint16_t(low | pit.read(uint16_t(Pit::kCounter0 + counter)) << 8);
  }
  void Program(int counter, uint8_t control, uint16_t count) {
    pit.write(Pit::kControl, control);
    pit.write(uint16_t(Pit::kCounter0 + counter), uint8_t(count));
    pit.write(uint16_t(Pit::kCounter0 + counter), uint8_t(count >> 8));
  }

  VirtualClock clock;
  Pit pit{clock};
  std::vector<uint64_t> edges;  // clocks of IRQ 0 edges
};

TEST_F(PitTest, BootStateIsTheBiosTickInModeThree) {
  RunToClock(3 * 65536 + 100);
  EXPECT_EQ(edges, (std::vector<uint64_t>{65536, 2 * 65536, 3 * 65536}));
  EXPECT_EQ(Pit::TimeOfClock(65536), VirtualTime(65536ull * kSecond / 1193182)) << "the first tick's time";
  EXPECT_EQ(pit.mode(0), 3);
  // Mode 3 counts down by two through each half of the period; OUT is high in the first half.
  EXPECT_EQ(LatchAndRead(0), 65536 - 200);
  EXPECT_TRUE(pit.output(0));
  RunToClock(3 * 65536 + 32768 + 10);
  EXPECT_EQ(LatchAndRead(0), 65536 - 20);
  EXPECT_FALSE(pit.output(0));
  // A second's worth of ticks: 18.2.
  RunToClock(Pit::kInputHz);
  EXPECT_EQ(edges.size(), 18u);
}

TEST_F(PitTest, ReprogrammingChangesTheRateAndRestoringPutsItBack) {
  RunToClock(1000);
  Program(0, 0x36, 0x0400);  // 1,165 Hz, as a ping tool sets it
  uint64_t start = Pit::ClocksAt(clock.now()) + 1;  // loaded on the next clock
  RunToClock(start + 10 * 1024 + 5);
  ASSERT_EQ(edges.size(), 10u);
  for (size_t i = 0; i < edges.size(); i++) EXPECT_EQ(edges[i], start + (i + 1) * 1024) << i;
  EXPECT_EQ(LatchAndRead(0), 1024 - 10) << "the live count of the new period";

  Program(0, 0x36, 0x0000);
  uint64_t restored = Pit::ClocksAt(clock.now()) + 1;
  edges.clear();
  RunToClock(restored + 2 * 65536);
  EXPECT_EQ(edges, (std::vector<uint64_t>{restored + 65536, restored + 2 * 65536}));
}

TEST_F(PitTest, ANewCountWithoutControlWordStartsWithTheNextPeriod) {
  Program(0, 0x34, 1000);  // mode 2
  uint64_t start = Pit::ClocksAt(clock.now()) + 1;
  RunToClock(start + 1500);
  pit.write(Pit::kCounter0, uint8_t(300 & 0xFF));
  pit.write(Pit::kCounter0, uint8_t(300 >> 8));
  EXPECT_EQ(LatchAndRead(0), 1000 - 500) << "the period under way goes on";
  RunToClock(start + 2000 + 2 * 300);
  EXPECT_EQ(edges, (std::vector<uint64_t>{start + 1000, start + 2000, start + 2300, start + 2600}));
  // Mode 2: OUT is low for the one clock at count 1.
  RunToClock(start + 2600 + 299);
  EXPECT_FALSE(pit.output(0));
  EXPECT_EQ(LatchAndRead(0), 1);
  RunToClock(start + 2600 + 300);
  EXPECT_TRUE(pit.output(0));
}

TEST_F(PitTest, AccessModesLatchesAndReadBack) {
  struct Case {
    uint8_t control;  // counter 2, mode 2
    std::vector<uint8_t> writes;
    uint16_t count;
  } cases[] = {
      {0x94, {0x50}, 0x0050},        // LSB only
      {0xA4, {0x12}, 0x1200},        // MSB only
      {0xB4, {0x34, 0x12}, 0x1234},  // LSB then MSB
      {0xB5, {0x99, 0x00}, 99},      // BCD
  };
  pit.write(Pit::kPortB, Pit::kGate2);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.control));
    pit.write(Pit::kControl, c.control);
    for (uint8_t w : c.writes) pit.write(0x42, w);
    EXPECT_EQ(pit.reload(2), c.count);
    uint64_t start = Pit::ClocksAt(clock.now()) + 1;
    RunToClock(start + 7);
    pit.write(Pit::kControl, 0x80);  // latch counter 2
    RunToClock(start + 20);          // the latch holds while the count goes on
    uint16_t expected = c.control & 1 ? 0x0092 : uint16_t(c.count - 7);
    if ((c.control & 0x30) != 0x20) {
      EXPECT_EQ(pit.read(0x42), expected & 0xFF);
    }
    if ((c.control & 0x30) != 0x10) {
      EXPECT_EQ(pit.read(0x42), expected >> 8);
    }
  }
  // Read-back of status and count: status first (OUT, null count, the control bits), then the count.
  pit.write(Pit::kControl, 0xB4);
  pit.write(Pit::kControl, 0xE8);  // read back the status of counter 2
  EXPECT_EQ(pit.read(0x42), 0x80 | 0x40 | 0x34) << "OUT high, no count loaded yet";
  pit.write(0x42, 0x00);
  pit.write(0x42, 0x10);
  RunToClock(Pit::ClocksAt(clock.now()) + 1 + 0x100);
  pit.write(Pit::kControl, 0xC8);  // read back status and count
  EXPECT_EQ(pit.read(0x42), 0x80 | 0x34);
  EXPECT_EQ(pit.read(0x42), 0x00);
  EXPECT_EQ(pit.read(0x42), 0x0F);
}

TEST_F(PitTest, ModeZeroInterruptsOnceAtTerminalCount) {
  Program(0, 0x30, 500);
  EXPECT_FALSE(pit.output(0)) << "low from the control word";
  uint64_t start = Pit::ClocksAt(clock.now()) + 1;
  RunToClock(start + 499);
  EXPECT_FALSE(pit.output(0));
  EXPECT_EQ(LatchAndRead(0), 1);
  RunToClock(start + 5000);
  EXPECT_TRUE(pit.output(0));
  EXPECT_EQ(edges, std::vector<uint64_t>{start + 500}) << "one edge, then the count wraps on";
  EXPECT_EQ(LatchAndRead(0), uint16_t(500 - 5000));
}

TEST_F(PitTest, CounterTwoRunsWhileItsGateIsOpen) {
  // Mode 0 as programs use it for short waits: OUT2 in port 61h bit 5 rises at the count's end.
  pit.write(Pit::kControl, 0xB0);
  pit.write(0x42, 0xE8);
  pit.write(0x42, 0x03);  // 1000
  uint64_t written = Pit::ClocksAt(clock.now());
  RunToClock(written + 2000);
  EXPECT_EQ(pit.read(Pit::kPortB) & Pit::kOut2, 0) << "the gate is closed: nothing counted";
  pit.write(Pit::kPortB, Pit::kGate2);
  uint64_t opened = Pit::ClocksAt(clock.now());
  RunToClock(opened + 600);
  pit.write(Pit::kPortB, 0);  // paused for 300 clocks
  RunToClock(opened + 900);
  EXPECT_EQ(pit.read(Pit::kPortB) & Pit::kOut2, 0);
  pit.write(Pit::kPortB, Pit::kGate2 | Pit::kSpeakerData);
  EXPECT_TRUE(pit.speaker_on());
  RunToClock(opened + 900 + 399);
  EXPECT_EQ(pit.read(Pit::kPortB) & Pit::kOut2, 0);
  RunToClock(opened + 900 + 400);
  EXPECT_EQ(pit.read(Pit::kPortB) & (Pit::kOut2 | 3), Pit::kOut2 | 3);

  // Mode 3 with the gate: closed, OUT high and stopped; opened, a fresh period.
  Program(2, 0xB6, 100);
  uint64_t start = Pit::ClocksAt(clock.now()) + 1;
  RunToClock(start + 60);
  EXPECT_FALSE(pit.output(2));
  pit.write(Pit::kPortB, 0);
  EXPECT_TRUE(pit.output(2));
  pit.write(Pit::kPortB, Pit::kGate2);
  uint64_t restart = Pit::ClocksAt(clock.now()) + 1;
  RunToClock(restart + 10);
  EXPECT_EQ(LatchAndRead(2), 100 - 20);
}

}  // namespace
}  // namespace vpc
