// The real-time clock and CMOS memory.
#include "vpc/machine/rtc.h"

namespace vpc {

namespace {

// Keeps calendar time without ticking: offset_ holds the seconds since 1970 that match virtual
// time 0, and adding the whole seconds elapsed gives the present moment. A read splits that moment
// into calendar fields and encodes the one selected by the last index write. A write to a time
// register changes one field of the present moment and recomputes offset_, while the remaining
// storage sits in ram_.
constexpr int64_t kSecondsPerDay = 86400;
// The last 244 us of every second: the update is imminent and the time registers may change.
constexpr VirtualTime kUpdateWarning = 244 * kMicrosecond;

// Days from 1 January 1970 to the given date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int year, int month, int day) {
  // January and February count as months 10 and 11 of the previous year, which puts the leap day
  // at the year's end.
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t year_of_era = year - era * 400;
  // Days since 1 March: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
  int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

CalendarTime CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay, rest = seconds % kSecondsPerDay;
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t day_of_era = days - era * 146097;
  // Takes out the leap days before dividing by 365; the era's last day, 146096, becomes 145999 and
  // so stays in year 399.
  int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t mp = (5 * day_of_year + 2) / 153;
  CalendarTime t;
  t.day = uint8_t(day_of_year - (153 * mp + 2) / 5 + 1);
  t.month = uint8_t(mp < 10 ? mp + 3 : mp - 9);
  t.year = uint16_t(year_of_era + era * 400 + (t.month <= 2));
  t.hour = uint8_t(rest / 3600);
  t.minute = uint8_t(rest / 60 % 60);
  t.second = uint8_t(rest % 60);
  return t;
}

int64_t SecondsOf(const CalendarTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
}

// A date that exists (no 31 April) and a time of day.
bool Exists(const CalendarTime& t) {
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  // A day past the month's end rolls over in the round trip: 31 April comes back as 1 May, and the
  // days differ.
  return CivilFromSeconds(SecondsOf(t)).day == t.day;
}

}  // namespace

bool ValidCalendarTime(const CalendarTime& t) { return t.year >= 1980 && t.year <= 2099 && Exists(t); }

// Day 0, 1 January 1970, was a Thursday, hence the 4.
int DayOfWeek(const CalendarTime& t) { return int((DaysFromCivil(t.year, t.month, t.day) + 4) % 7); }

Rtc::Rtc(const Clock& clock, const CalendarTime& at_power_on) : clock_(clock), offset_(SecondsOf(at_power_on)) {
  ram_[kStatusA] = 0x26;  // 32.768 kHz time base, 1024 Hz periodic rate
  ram_[kStatusB] = k24Hour;
  ram_[kStatusD] = 0x80;
  ram_[0x15] = 0x80;  // base memory: 640 KB
  ram_[0x16] = 0x02;
}

int64_t Rtc::seconds_now() const { return offset_ + int64_t(clock_.now() / kSecond); }

CalendarTime Rtc::now() const { return CivilFromSeconds(seconds_now()); }

// Elapsed seconds are subtracted because seconds_now() adds them back; the fraction of the current
// second is unaffected.
void Rtc::set(const CalendarTime& t) { offset_ = SecondsOf(t) - int64_t(clock_.now() / kSecond); }

uint8_t Rtc::encode(unsigned value) const {
  // In BCD each decimal digit takes a nibble: 59 becomes 0x59.
  return ram_[kStatusB] & kBinary ? uint8_t(value) : uint8_t((value / 10) << 4 | value % 10);
}

unsigned Rtc::decode(uint8_t value) const {
  return ram_[kStatusB] & kBinary ? value : (value >> 4) * 10u + (value & 15);
}

uint8_t Rtc::read(uint16_t port) {
  if (port == kIndexPort) return 0xFF;  // write-only
  CalendarTime t = now();
  // Dropping the NMI bit also keeps the index inside the 128 bytes of ram_.
  uint8_t index = index_ & 0x7F;
  switch (index) {
    case kSeconds: return encode(t.second);
    case kMinutes: return encode(t.minute);
    case kHours: {
      if (ram_[kStatusB] & k24Hour) return encode(t.hour);
      // Hour 0 reads as 12, and hour 13 as 1 with bit 7 set for PM.
      unsigned twelve = t.hour % 12 ? t.hour % 12 : 12;
      return uint8_t(encode(twelve) | (t.hour >= 12 ? 0x80 : 0));
    }
    case kDayOfWeek: return encode(unsigned(DayOfWeek(t)) + 1);
    case kDayOfMonth: return encode(t.day);
    case kMonth: return encode(t.month);
    case kYear: return encode(t.year % 100u);
    case kCentury: return encode(t.year / 100u);
    case kStatusA: {
      bool imminent = clock_.now() % kSecond >= kSecond - kUpdateWarning;
      return uint8_t((ram_[kStatusA] & 0x7F) | (imminent ? kUpdateInProgress : 0));
    }
    default: return ram_[index];
  }
}

void Rtc::write(uint16_t port, uint8_t value) {
  if (port == kIndexPort) {
    index_ = value;
    return;
  }
  uint8_t index = index_ & 0x7F;
  switch (index) {
    case kSeconds: case kMinutes: case kHours: case kDayOfMonth: case kMonth: case kYear: case kCentury:
      write_time_register(index, value);
      break;
    case kDayOfWeek: break;  // follows from the date
    case kStatusA: ram_[index] = value & 0x7F; break;
    case 0x0C: case kStatusD: break;  // read-only
    default: ram_[index] = value; break;
  }
}

void Rtc::write_time_register(uint8_t index, uint8_t value) {
  CalendarTime t = now();
  // Bit 7 of the hours is the PM flag, so it must go before decoding.
  unsigned v = decode(uint8_t(index == kHours ? value & 0x7F : value));
  switch (index) {
    case kSeconds: t.second = uint8_t(v); break;
    case kMinutes: t.minute = uint8_t(v); break;
    case kHours:
      // The remainder turns 12 into 0 first: 12 AM gives 0, 12 PM gives 12.
      if (!(ram_[kStatusB] & k24Hour)) v = v % 12 + (value & 0x80 ? 12 : 0);
      t.hour = uint8_t(v);
      break;
    case kDayOfMonth: t.day = uint8_t(v); break;
    case kMonth: t.month = uint8_t(v); break;
    case kYear: t.year = uint16_t(t.year / 100 * 100 + v % 100); break;
    case kCentury: t.year = uint16_t(v * 100 + t.year % 100); break;
  }
  // Each write is judged alone against the other current fields: on 30 April, day 31 is dropped
  // unless the month was changed first.
  if (Exists(t)) set(t);  // a value the clock cannot hold leaves it as it was
}

}  // namespace vpc
