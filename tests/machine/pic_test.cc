// The 8259 pair: masks, priorities, in-service and EOI, cascade, edge and level inputs, initialisation.
#include "vpc/machine/pic.h"

#include <gtest/gtest.h>

namespace vpc {
namespace {

int Take(Pic& pic) {
  if (!pic.interrupt_pending()) return -1;
  int line;
  pic.acknowledge(&line);
  return line;
}

// A set mask bit holds its line back, so zero opens all eight lines of a chip.
void OpenAll(Pic& pic) {
  pic.write(Pic::kMasterData, 0x00);
  pic.write(Pic::kSlaveData, 0x00);
}

TEST(PicTest, PrioritiesInServiceAndNonSpecificEoi) {
  Pic pic;
  OpenAll(pic);
  pic.set_input(5, true);
  pic.set_input(3, true);
  EXPECT_EQ(Take(pic), 3);  // lower line, higher priority
  EXPECT_EQ(Take(pic), -1) << "line 5 must wait while 3 is in service";
  pic.set_input(1, true);
  EXPECT_EQ(Take(pic), 1) << "a higher priority nests";
  // Bits 1 and 3: the nested line joins the one it interrupted.
  EXPECT_EQ(pic.in_service(false), 0x0A);
  pic.write(Pic::kMasterCommand, 0x20);  // ends 1, the highest in service
  EXPECT_EQ(pic.in_service(false), 0x08);
  EXPECT_EQ(Take(pic), -1);
  pic.write(Pic::kMasterCommand, 0x20);
  EXPECT_EQ(Take(pic), 5);
}

TEST(PicTest, CascadeDeliversSlaveVectorsAndNeedsBothEois) {
  Pic pic;
  OpenAll(pic);
  pic.set_input(11, true);
  ASSERT_TRUE(pic.interrupt_pending());
  int line;
  EXPECT_EQ(pic.acknowledge(&line), 0x73);
  EXPECT_EQ(line, 11);
  EXPECT_EQ(pic.in_service(true), 0x08);
  EXPECT_EQ(pic.in_service(false), 0x04);
  pic.set_input(11, false);
  pic.set_input(10, true);
  EXPECT_FALSE(pic.interrupt_pending()) << "the cascade line is in service on the master";
  pic.write(Pic::kSlaveCommand, 0x20);
  EXPECT_FALSE(pic.interrupt_pending()) << "the master still has line 2 in service";
  pic.write(Pic::kMasterCommand, 0x20);
  EXPECT_EQ(Take(pic), 10);
}

TEST(PicTest, MasksHoldRequestsBack) {
  Pic pic;
  pic.write(Pic::kMasterData, 0xFF & ~0x04);
  pic.write(Pic::kSlaveData, 0xFF);
  pic.set_input(3, true);
  pic.set_input(9, true);
  EXPECT_FALSE(pic.interrupt_pending());
  EXPECT_EQ(pic.requests(false), 0x08);
  pic.write(Pic::kSlaveData, 0xFD);
  EXPECT_EQ(Take(pic), 9);
  pic.write(Pic::kMasterData, 0xF0);
  pic.write(Pic::kMasterCommand, 0x20);
  pic.write(Pic::kSlaveCommand, 0x20);
  EXPECT_EQ(Take(pic), 3);
}

TEST(PicTest, EdgeLatchesLevelFollowsTheLine) {
  Pic pic;
  OpenAll(pic);
  pic.set_level_triggered(11, true);
  pic.set_input(4, true);   // edge: latched
  pic.set_input(4, false);
  pic.set_input(11, true);  // level
  pic.set_input(11, false);
  EXPECT_EQ(Take(pic), 4);
  pic.write(Pic::kMasterCommand, 0x20);
  EXPECT_EQ(Take(pic), -1) << "a level request that went away is gone";
  pic.set_input(11, true);
  EXPECT_EQ(Take(pic), 11);
  pic.write(Pic::kSlaveCommand, 0x20);
  pic.write(Pic::kMasterCommand, 0x20);
  EXPECT_EQ(Take(pic), 11) << "still asserted after EOI: requests again";
  pic.write(Pic::kSlaveCommand, 0x20);
  pic.write(Pic::kMasterCommand, 0x20);
  pic.set_input(4, true);
  EXPECT_EQ(Take(pic), 11) << "the cascade line 2 outranks line 4";
  pic.write(Pic::kSlaveCommand, 0x20);
  pic.write(Pic::kMasterCommand, 0x20);
  pic.set_input(11, false);
  EXPECT_EQ(Take(pic), 4);
}

TEST(PicTest, InitialisationAndRegisterReads) {
  Pic pic;
  // After ICW1 the next three writes to the data port are initialisation words; after ICW4 that
  // port is the mask again.
  pic.write(Pic::kMasterCommand, 0x11);  // ICW1: edge, cascade, ICW4
  pic.write(Pic::kMasterData, 0x50);     // ICW2: vectors 50h..57h
  pic.write(Pic::kMasterData, 0x04);     // ICW3
  pic.write(Pic::kMasterData, 0x01);     // ICW4
  EXPECT_EQ(pic.mask(false), 0x00) << "initialisation clears the mask";
  pic.write(Pic::kMasterData, 0xFE);
  EXPECT_EQ(pic.read(Pic::kMasterData), 0xFE);
  pic.write(Pic::kMasterData, 0x00);
  pic.set_input(6, true);
  EXPECT_EQ(pic.read(Pic::kMasterCommand), 0x40) << "IRR is read by default";
  int line;
  EXPECT_EQ(pic.acknowledge(&line), 0x56);
  pic.write(Pic::kMasterCommand, 0x0B);  // OCW3: read ISR
  EXPECT_EQ(pic.read(Pic::kMasterCommand), 0x40);
  // 60h plus the line number. The ISR stays selected from the OCW3 above, so the next read shows
  // bit 6 cleared.
  pic.write(Pic::kMasterCommand, 0x66);  // specific EOI for line 6
  EXPECT_EQ(pic.read(Pic::kMasterCommand), 0x00);
  pic.write(Pic::kElcrSlave, 0xFF);
  EXPECT_EQ(pic.read(Pic::kElcrSlave), 0xDE) << "lines 8 and 13 are always edge-triggered";
}

}  // namespace
}  // namespace vpc
