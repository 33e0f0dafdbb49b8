// The 8254 interval timer and port 61h, on virtual time.
#include "vpc/machine/pit.h"

namespace vpc {

namespace {

uint32_t FromBcd(uint32_t v) { return (v >> 12 & 15) * 1000 + (v >> 8 & 15) * 100 + (v >> 4 & 15) * 10 + (v & 15); }
uint16_t ToBcd(uint32_t v) {
  return uint16_t((v / 1000 % 10) << 12 | (v / 100 % 10) << 8 | (v / 10 % 10) << 4 | v % 10);
}

constexpr VirtualTime kRefreshHalfPeriod = 15085;  // port 61h bit 4 toggles about every 15 us

}  // namespace

Pit::Pit(Clock& clock) : clock_(clock) {
  counters_[0].counting = true;  // loaded at clock 0
  counters_[1].control = 0x14;   // LSB only, mode 2
  counters_[1].count = 18;
  counters_[1].counting = true;
  counters_[2].gate = false;     // closed by port 61h; it loads when the gate opens
}

Pit::~Pit() {
  if (irq0_scheduled_) clock_.cancel(irq0_event_);
}

// Clock C begins at TimeOfClock(C); ClocksAt is its exact inverse, so an event scheduled for an
// edge finds that edge's clock when it runs.
uint64_t Pit::ClocksAt(VirtualTime t) {
  return uint64_t((((unsigned __int128)t + 1) * kInputHz - 1) / kSecond);
}

VirtualTime Pit::TimeOfClock(uint64_t c) { return VirtualTime((unsigned __int128)c * kSecond / kInputHz); }

// ---- a counter's state at a clock

void Pit::settle(Counter& c, uint64_t at) {
  if (c.reload_pending && (c.mode() == 2 || c.mode() == 3) && c.counting && at >= c.switch_at) {
    c.count = c.next_count;
    c.loaded_at = c.switch_at;
    c.paused = 0;
    c.reload_pending = false;
  }
}

int64_t Pit::elapsed(const Counter& c, uint64_t at) const {
  if (!c.counting || at < c.loaded_at) return -1;
  uint64_t end = at;
  if (!c.gate && (c.mode() == 0 || c.mode() == 4)) end = c.gate_closed_at > c.loaded_at ? c.gate_closed_at : c.loaded_at;
  return int64_t(end - c.loaded_at - c.paused);
}

uint16_t Pit::value(Counter& c, uint64_t at) {
  settle(c, at);
  const uint64_t n = c.count;
  int64_t e = elapsed(c, at);
  uint64_t v = n;
  if (e >= 0) {
    uint64_t k = uint64_t(e);
    switch (c.mode()) {
      case 2: v = n - k % n; break;
      case 3: {
        // Down by two through each half of the period, from N (odd N: from N - 1).
        uint64_t high = (n + 1) / 2, p = k % n;
        v = (n & ~uint64_t{1}) - 2 * (p < high ? p : p - high);
        break;
      }
      default: {  // 0, 1, 4, 5: down by one, wrapping through zero
        uint64_t range = c.bcd() ? 10000 : 0x10000;
        v = (n + range - k % range) % range;
        break;
      }
    }
  }
  uint32_t shown = uint32_t(v % (c.bcd() ? 10000 : 0x10000));
  return c.bcd() ? ToBcd(shown) : uint16_t(shown);
}

bool Pit::out(Counter& c, uint64_t at) {
  settle(c, at);
  const uint64_t n = c.count;
  int64_t e = elapsed(c, at);
  switch (c.mode()) {
    case 0: return e >= int64_t(n);  // low from the control word to the terminal count
    case 1: return e < 0 || e >= int64_t(n);
    case 2: return e < 0 || uint64_t(e) % n != n - 1;
    case 3: return e < 0 || uint64_t(e) % n < (n + 1) / 2;
    default: return e != int64_t(n);  // 4 and 5: one clock low at the terminal count
  }
}

bool Pit::output(int counter) { return out(counters_[counter], now_clock()); }

// ---- IRQ 0

uint64_t Pit::next_rising_edge(uint64_t after) {
  Counter& c = counters_[0];
  if (c.reload_pending && c.counting && (c.mode() == 2 || c.mode() == 3) && after < c.switch_at) return c.switch_at;
  settle(c, after);
  if (!c.counting) return 0;
  const uint64_t n = c.count;
  uint64_t edge = 0;
  switch (c.mode()) {
    case 2:
    case 3:
      edge = after < c.loaded_at ? c.loaded_at + n : c.loaded_at + ((after - c.loaded_at) / n + 1) * n;
      break;
    case 0:
    case 1: edge = c.loaded_at + c.paused + n; break;
    default: edge = c.loaded_at + c.paused + n + 1; break;
  }
  return edge > after ? edge : 0;
}

void Pit::schedule_irq0(uint64_t after) {
  if (!irq0_) return;
  if (irq0_scheduled_) clock_.cancel(irq0_event_);
  irq0_scheduled_ = false;
  uint64_t edge = next_rising_edge(after);
  if (!edge) return;
  irq0_edge_ = edge;
  irq0_scheduled_ = true;
  irq0_event_ = clock_.schedule(TimeOfClock(edge), [this] {
    irq0_scheduled_ = false;
    irq0_();
    schedule_irq0(irq0_edge_);  // from the edge itself: ticks that fell behind catch up
  });
}

void Pit::connect_irq0(std::function<void()> edge) {
  irq0_ = std::move(edge);
  schedule_irq0(now_clock());
}

// ---- ports

void Pit::latch_count(Counter& c) {
  if (c.count_latched) return;
  c.latch = value(c, now_clock());
  c.count_latched = true;
}

uint8_t Pit::read(uint16_t port) {
  if (port == kPortB) {
    uint8_t refresh = (clock_.now() / kRefreshHalfPeriod) & 1 ? kRefreshToggle : 0;
    return uint8_t((port_b_ & 0x0F) | refresh | (output(2) ? kOut2 : 0));
  }
  if (port == kControl) return 0xFF;  // write-only
  Counter& c = counters_[port - kCounter0];
  if (c.status_latched) {
    c.status_latched = false;
    return c.status;
  }
  uint16_t v = c.count_latched ? c.latch : value(c, now_clock());
  bool msb = c.access() == 2 || (c.access() == 3 && c.read_msb);
  if (c.access() == 3) c.read_msb = !c.read_msb;
  if (c.count_latched && !(c.access() == 3 && c.read_msb)) c.count_latched = false;  // its last byte
  return uint8_t(msb ? v >> 8 : v);
}

void Pit::write(uint16_t port, uint8_t value) {
  if (port == kPortB) {
    port_b_ = value;
    set_gate(2, value & kGate2);
  } else if (port == kControl) {
    write_control(value);
  } else {
    write_count(port - kCounter0, value);
  }
}

void Pit::write_control(uint8_t v) {
  int select = v >> 6;
  if (select == 3) {  // read-back: bit 5 clear latches counts, bit 4 clear statuses
    uint64_t at = now_clock();
    for (int i = 0; i < 3; i++) {
      if (!(v & (2 << i))) continue;
      Counter& c = counters_[i];
      if (!(v & 0x10) && !c.status_latched) {
        bool null_count = !c.counting || at < c.loaded_at || c.reload_pending;
        c.status = uint8_t((out(c, at) ? 0x80 : 0) | (null_count ? 0x40 : 0) | c.control);
        c.status_latched = true;
      }
      if (!(v & 0x20)) latch_count(c);
    }
    return;
  }
  Counter& c = counters_[select];
  if ((v & 0x30) == 0) {
    latch_count(c);
    return;
  }
  // A control word resets the counter: it waits for its count, its output in the mode's
  // initial state.
  c.control = v & 0x3F;
  c.counting = false;
  c.has_count = false;
  c.reload_pending = false;
  c.expect_msb = false;
  c.read_msb = false;
  c.count_latched = false;
  c.status_latched = false;
  if (select == 0) schedule_irq0(now_clock());
}

void Pit::write_count(int index, uint8_t v) {
  Counter& c = counters_[index];
  uint32_t n;
  if (c.access() == 3 && !c.expect_msb) {
    c.low_written = v;
    c.expect_msb = true;
    if (c.mode() == 0) {  // the first byte stops a count in progress
      c.counting = false;
      if (index == 0) schedule_irq0(now_clock());
    }
    return;
  }
  if (c.access() == 3) {
    n = uint32_t{c.low_written} | uint32_t{v} << 8;
    c.expect_msb = false;
  } else {
    n = c.access() == 1 ? v : uint32_t{v} << 8;
  }
  if (c.bcd()) n = FromBcd(n);
  if (n == 0) n = c.bcd() ? 10000 : 0x10000;
  load(index, n);
}

void Pit::load(int index, uint32_t n) {
  Counter& c = counters_[index];
  uint64_t at = now_clock();
  settle(c, at);
  c.has_count = true;
  switch (c.mode()) {
    case 2:
    case 3:
      if (c.counting) {
        // The period under way ends first; the new count starts with the next.
        uint64_t e = at < c.loaded_at ? 0 : at - c.loaded_at;
        c.next_count = n;
        c.switch_at = c.loaded_at + (e / c.count + 1) * c.count;
        c.reload_pending = true;
      } else {
        c.count = n;
        c.counting = c.gate;  // a closed gate loads it when it opens
        c.loaded_at = at + 1;
        c.paused = 0;
      }
      break;
    case 1:
    case 5:
      // Counted from the next rising edge of the gate.
      if (c.counting) {
        c.next_count = n;
        c.reload_pending = true;
      } else {
        c.count = n;
      }
      break;
    default:  // 0 and 4: from the next clock, while the gate is open
      c.count = n;
      c.counting = true;
      c.loaded_at = at + 1;
      c.paused = 0;
      c.gate_closed_at = at + 1;
      break;
  }
  if (index == 0) schedule_irq0(at);
}

void Pit::set_gate(int index, bool open) {
  Counter& c = counters_[index];
  if (c.gate == open) return;
  uint64_t at = now_clock();
  settle(c, at);
  c.gate = open;
  int mode = c.mode();
  if (mode == 0 || mode == 4) {
    if (!open) {
      c.gate_closed_at = at;
    } else if (c.counting) {
      uint64_t from = c.gate_closed_at > c.loaded_at ? c.gate_closed_at : c.loaded_at;
      if (at > from) c.paused += at - from;
    }
  } else if (!open) {
    if (mode == 2 || mode == 3) c.counting = false;  // output high, counting stops
  } else if (c.has_count) {
    // A rising gate (re)starts the count from the count register.
    if (c.reload_pending) c.count = c.next_count;
    c.reload_pending = false;
    c.counting = true;
    c.loaded_at = at + 1;
    c.paused = 0;
  }
  if (index == 0) schedule_irq0(at);
}

}  // namespace vpc
