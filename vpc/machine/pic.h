// The two cascaded 8259 interrupt controllers of an AT (slave on master line 2) and the edge/level control register.
#pragma once

#include <cstdint>
#include <functional>

namespace vpc {

class Pic {
 public:
  static constexpr uint16_t kMasterCommand = 0x20, kMasterData = 0x21;
  static constexpr uint16_t kSlaveCommand = 0xA0, kSlaveData = 0xA1;
  static constexpr uint16_t kElcrMaster = 0x4D0, kElcrSlave = 0x4D1;
  static constexpr int kCascadeLine = 2;

  Pic();
  // Port access (0x20, 0x21, 0xA0, 0xA1, 0x4D0, 0x4D1).
  uint8_t read(uint16_t port);
  void write(uint16_t port, uint8_t value);

  // The input of line 0-15. Edge-triggered lines latch a request on a rising edge; level-
  // triggered lines request while the input is high.
  void set_input(int line, bool high);
  void set_level_triggered(int line, bool level);

  // The processor's INTR input: a request that the masks and priorities let through.
  bool interrupt_pending() const;
  // The interrupt acknowledge cycle: returns the vector and sets *LINE (-1 for a spurious one).
  uint8_t acknowledge(int* line);

  uint8_t mask(bool slave) const { return chip(slave).imr; }
  uint8_t in_service(bool slave) const { return chip(slave).isr; }
  uint8_t requests(bool slave) const { return chip(slave).requests(); }
  uint8_t vector_base(bool slave) const { return chip(slave).base; }

  // Called after every change that may change interrupt_pending().
  std::function<void()> on_change;

 private:
  struct Chip {
    uint8_t irr = 0;      // latched edge requests
    uint8_t input = 0;    // line levels
    uint8_t isr = 0;
    uint8_t imr = 0xFF;
    uint8_t level = 0;    // ELCR bits
    uint8_t base = 0;
    uint8_t lowest_priority = 7;  // priority rotates after it
    int init_step = 0;    // 0: ready; 2..4: expecting ICW2..ICW4
    bool needs_icw4 = false;
    bool single = false;
    bool auto_eoi = false;
    bool read_isr = false;
    uint8_t requests() const { return uint8_t((irr & ~level) | (input & level)); }
    int priority(int line) const { return (line - lowest_priority - 1) & 7; }  // 0 highest
    int highest(uint8_t bits) const;  // highest-priority line among BITS, -1 if none
    int pending_line(uint8_t extra_requests) const;
    void end_of_interrupt(int line);
  };
  const Chip& chip(bool slave) const { return slave ? slave_ : master_; }
  void write_command(Chip& chip, uint8_t value);
  void write_data(Chip& chip, uint8_t value);
  bool slave_requests() const { return slave_.pending_line(0) >= 0; }
  void changed() {
    if (on_change) on_change();
  }

  Chip master_;
  Chip slave_;
};

}  // namespace vpc
