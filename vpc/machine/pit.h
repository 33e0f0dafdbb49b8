// The 8254 interval timer (counters 0-2 at ports 40h-43h) and port 61h, which gates counter 2 and the speaker.
//
// The counters run on virtual time: the input clock of 1.193182 MHz is derived from the clock's
// nanoseconds, so a count read at any moment is the live count, and the rising edges of
// counter 0's output (IRQ 0) are clock events at the exact times they happen.
#pragma once

#include <cstdint>
#include <functional>

#include "vpc/device.h"

namespace vpc {

class Pit {
 public:
  static constexpr uint16_t kCounter0 = 0x40;  // to 0x42
  static constexpr uint16_t kControl = 0x43;
  static constexpr uint16_t kPortB = 0x61;
  static constexpr uint64_t kInputHz = 1193182;

  // Port 61h: bits 0 (counter 2's gate) and 1 (speaker data) are written; bit 4 toggles with
  // the memory refresh, bit 5 reads counter 2's output.
  static constexpr uint8_t kGate2 = 0x01;
  static constexpr uint8_t kSpeakerData = 0x02;
  static constexpr uint8_t kRefreshToggle = 0x10;
  static constexpr uint8_t kOut2 = 0x20;

  // As the BIOS leaves the counters: 0 in mode 3 with 65536 (18.2 Hz), started at power-on;
  // 1 in mode 2 with 18 (refresh); 2 in mode 3 with 65536, its gate closed.
  explicit Pit(Clock& clock);
  ~Pit();
  Pit(const Pit&) = delete;
  Pit& operator=(const Pit&) = delete;

  bool claims(uint16_t port) const { return (port >= kCounter0 && port <= kControl) || port == kPortB; }
  uint8_t read(uint16_t port);
  void write(uint16_t port, uint8_t value);

  // Connects counter 0's output to IRQ 0: EDGE runs at every rising edge, from a clock event.
  void connect_irq0(std::function<void()> edge);

  // Observation.
  bool output(int counter);
  uint32_t reload(int counter) const { return counters_[counter].count; }  // 1..65536 (binary)
  uint8_t mode(int counter) const { return counters_[counter].mode(); }
  bool speaker_on() const { return (port_b_ & (kGate2 | kSpeakerData)) == (kGate2 | kSpeakerData); }

  // Input clocks since power-on at virtual time T, and the time at which clock C begins.
  static uint64_t ClocksAt(VirtualTime t);
  static VirtualTime TimeOfClock(uint64_t c);

 private:
  struct Counter {
    uint8_t control = 0x36;    // bits 5-0 of its last control word: access, mode, BCD
    uint32_t count = 0x10000;  // the count register, 1..65536 (BCD: 1..10000), as a number
    uint8_t low_written = 0;   // LSB-then-MSB access: the LSB of a count being written
    bool expect_msb = false;   // LSB-then-MSB access: the next write is the MSB
    bool read_msb = false;     // LSB-then-MSB access: the next read is the MSB
    bool gate = true;
    bool has_count = true;     // a count was written since the last control word
    bool counting = false;     // the counting element holds a count (loaded or triggered)
    uint64_t loaded_at = 0;    // clock at which it was loaded
    uint64_t paused = 0;       // clocks with the gate closed since then (modes 0 and 4)
    uint64_t gate_closed_at = 0;
    bool reload_pending = false;  // modes 2 and 3: a new count from the end of this period
    uint32_t next_count = 0;
    uint64_t switch_at = 0;
    bool count_latched = false, status_latched = false, latch_msb = false;
    uint16_t latch = 0;
    uint8_t status = 0;

    int mode() const { return (control >> 1 & 7) >= 6 ? (control >> 1 & 3) : control >> 1 & 7; }
    int access() const { return control >> 4 & 3; }  // 1 LSB, 2 MSB, 3 LSB then MSB
    bool bcd() const { return control & 1; }
  };

  uint64_t now_clock() const { return ClocksAt(clock_.now()); }
  void settle(Counter& c, uint64_t at);
  int64_t elapsed(const Counter& c, uint64_t at) const;  // decrements since loading; <0 before
  uint16_t value(Counter& c, uint64_t at);                // the counting element as read
  bool out(Counter& c, uint64_t at);
  void write_control(uint8_t value);
  void write_count(int index, uint8_t value);
  void load(int index, uint32_t count);
  void latch_count(Counter& c);
  void set_gate(int index, bool open);
  // The first rising edge of counter 0's output after clock AFTER, or 0 when there is none.
  uint64_t next_rising_edge(uint64_t after);
  void schedule_irq0(uint64_t after);

  Clock& clock_;
  Counter counters_[3];
  uint8_t port_b_ = 0;
  std::function<void()> irq0_;
  Clock::EventId irq0_event_ = 0;
  bool irq0_scheduled_ = false;
  uint64_t irq0_edge_ = 0;  // the clock of the scheduled edge
};

}  // namespace vpc
