// The real-time clock: its registers as programs read them, running with virtual time, being set, and CMOS memory.
#include "vpc/machine/rtc.h"

#include <gtest/gtest.h>

#include "vpc/machine/virtual_clock.h"

namespace vpc {
namespace {

uint8_t Read(Rtc& rtc, uint8_t index) {
  rtc.write(Rtc::kIndexPort, index);
  return rtc.read(Rtc::kDataPort);
}

void Write(Rtc& rtc, uint8_t index, uint8_t value) {
  rtc.write(Rtc::kIndexPort, index);
  rtc.write(Rtc::kDataPort, value);
}

TEST(RtcTest, RegistersRunWithVirtualTimeAcrossTheCentury) {
  VirtualClock clock;
  Rtc rtc(clock, CalendarTime{1999, 12, 31, 23, 59, 58});
  EXPECT_EQ(Read(rtc, Rtc::kSeconds), 0x58);
  EXPECT_EQ(Read(rtc, Rtc::kHours), 0x23);
  EXPECT_EQ(Read(rtc, Rtc::kDayOfWeek), 6) << "a Friday (Sunday is 1)";
  clock.set(2 * kSecond + 5 * kMillisecond);
  struct {
    uint8_t index, value;
  } expected[] = {{Rtc::kSeconds, 0x00}, {Rtc::kMinutes, 0x00}, {Rtc::kHours, 0x00}, {Rtc::kDayOfWeek, 7},
                  {Rtc::kDayOfMonth, 0x01}, {Rtc::kMonth, 0x01}, {Rtc::kYear, 0x00}, {Rtc::kCentury, 0x20}};
  for (const auto& e : expected) EXPECT_EQ(Read(rtc, e.index), e.value) << int(e.index);
  EXPECT_EQ(rtc.now(), (CalendarTime{2000, 1, 1, 0, 0, 0}));
  // The update flag: only in the last 244 us of a second.
  EXPECT_EQ(Read(rtc, Rtc::kStatusA) & Rtc::kUpdateInProgress, 0);
  clock.set(3 * kSecond - 100 * kMicrosecond);
  EXPECT_EQ(Read(rtc, Rtc::kStatusA), 0x80 | 0x26);
}

TEST(RtcTest, FormatsOfStatusBAndSettingTheClock) {
  VirtualClock clock;
  Rtc rtc(clock, CalendarTime{2024, 2, 28, 13, 5, 9});
  Write(rtc, Rtc::kStatusB, Rtc::kBinary);  // binary, 12-hour
  EXPECT_EQ(Read(rtc, Rtc::kHours), 0x80 | 1) << "1 p.m.";
  EXPECT_EQ(Read(rtc, Rtc::kSeconds), 9);
  Write(rtc, Rtc::kStatusB, Rtc::k24Hour);
  // Setting the registers sets the clock; a date that does not exist changes nothing.
  Write(rtc, Rtc::kDayOfMonth, 0x29);
  Write(rtc, Rtc::kMonth, 0x02);
  EXPECT_EQ(rtc.now(), (CalendarTime{2024, 2, 29, 13, 5, 9}));
  Write(rtc, Rtc::kDayOfMonth, 0x31);
  Write(rtc, Rtc::kHours, 0x25);
  EXPECT_EQ(rtc.now(), (CalendarTime{2024, 2, 29, 13, 5, 9}));
  clock.set(kSecond * 86400);
  EXPECT_EQ(rtc.now(), (CalendarTime{2024, 3, 1, 13, 5, 9}));
  // CMOS memory: the base memory size, and bytes that programs keep there.
  EXPECT_EQ(Read(rtc, 0x15) | Read(rtc, 0x16) << 8, 640);
  Write(rtc, 0x40, 0xA5);
  EXPECT_EQ(Read(rtc, 0x40 | 0x80), 0xA5) << "bit 7 of the index is the NMI mask";
  EXPECT_EQ(Read(rtc, Rtc::kStatusD), 0x80);
}

TEST(RtcTest, CalendarChecks) {
  EXPECT_EQ(DayOfWeek({1996, 6, 1}), 6);
  EXPECT_EQ(DayOfWeek({2000, 3, 1}), 3);
  EXPECT_EQ(DayOfWeek({1980, 1, 1}), 2);
  struct {
    CalendarTime t;
    bool valid;
  } cases[] = {
      {{2024, 2, 29}, true},          {{2023, 2, 29}, false},  {{2000, 2, 29}, true},
      {{2100, 1, 1}, false},          {{1979, 12, 31}, false}, {{1996, 4, 31}, false},
      {{1996, 6, 1, 23, 59, 59}, true}, {{1996, 6, 1, 24, 0, 0}, false}, {{1996, 13, 1}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidCalendarTime(c.t), c.valid) << c.t.year << "-" << int(c.t.month) << "-" << int(c.t.day);
}

}  // namespace
}  // namespace vpc
