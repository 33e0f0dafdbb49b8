// The real-time clock and CMOS memory of an AT (index port 70h, data port 71h), on virtual time.
#pragma once

#include <array>
#include <cstdint>

#include "vpc/device.h"

namespace vpc {

// A date and time of day, as the clock keeps them.
struct CalendarTime {
  uint16_t year = 1996;
  uint8_t month = 6;  // 1-12
  uint8_t day = 1;    // 1-31
  uint8_t hour = 0, minute = 0, second = 0;
  bool operator==(const CalendarTime&) const = default;
};

// Whether T names a real date from 1980 to 2099 and a time of day.
bool ValidCalendarTime(const CalendarTime& t);
// 0 = Sunday.
int DayOfWeek(const CalendarTime& t);

class Rtc {
 public:
  static constexpr uint16_t kIndexPort = 0x70;  // bit 7: NMI off
  static constexpr uint16_t kDataPort = 0x71;
  // Registers.
  static constexpr uint8_t kSeconds = 0x00, kMinutes = 0x02, kHours = 0x04, kDayOfWeek = 0x06;
  static constexpr uint8_t kDayOfMonth = 0x07, kMonth = 0x08, kYear = 0x09;
  static constexpr uint8_t kStatusA = 0x0A;  // bit 7: an update is under way or imminent
  static constexpr uint8_t kStatusB = 0x0B;  // bit 2: binary (else BCD), bit 1: 24-hour
  static constexpr uint8_t kStatusD = 0x0D;  // bit 7: the battery is good
  static constexpr uint8_t kCentury = 0x32;
  static constexpr uint8_t kUpdateInProgress = 0x80;
  static constexpr uint8_t kBinary = 0x04;
  static constexpr uint8_t k24Hour = 0x02;

  // The clock reads AT_POWER_ON at virtual time 0 and runs with virtual time.
  Rtc(const Clock& clock, const CalendarTime& at_power_on);

  bool claims(uint16_t port) const { return port == kIndexPort || port == kDataPort; }
  uint8_t read(uint16_t port);
  void write(uint16_t port, uint8_t value);

  CalendarTime now() const;
  void set(const CalendarTime& t);  // as the BIOS's set-time and set-date services do

 private:
  int64_t seconds_now() const;  // since 1 January 1970
  uint8_t encode(unsigned value) const;  // in the format register B asks for
  unsigned decode(uint8_t value) const;
  void write_time_register(uint8_t index, uint8_t value);

  const Clock& clock_;
  int64_t offset_;  // seconds since 1970 at virtual time 0
  uint8_t index_ = 0;
  std::array<uint8_t, 128> ram_{};  // status registers and CMOS memory; the time registers are computed
};

}  // namespace vpc
