// The two cascaded 8259 interrupt controllers.
#include "vpc/machine/pic.h"

namespace vpc {

Pic::Pic() {
  // As the BIOS leaves them: vectors 08h and 70h; the timer, the keyboard and the cascade open.
  master_.base = 0x08;
  slave_.base = 0x70;
  master_.imr = 0xF8;
  slave_.imr = 0xFF;
}

int Pic::Chip::highest(uint8_t bits) const {
  int best = -1;
  for (int line = 0; line < 8; line++)
    if ((bits >> line & 1) && (best < 0 || priority(line) < priority(best))) best = line;
  return best;
}

int Pic::Chip::pending_line(uint8_t extra_requests) const {
  int request = highest(uint8_t((requests() | extra_requests) & ~imr));
  if (request < 0) return -1;
  int serving = highest(isr);
  if (serving >= 0 && priority(serving) <= priority(request)) return -1;
  return request;
}

void Pic::Chip::end_of_interrupt(int line) {
  if (line >= 0) isr &= uint8_t(~(1 << line));
}

bool Pic::interrupt_pending() const {
  return master_.pending_line(slave_requests() ? 1 << kCascadeLine : 0) >= 0;
}

uint8_t Pic::acknowledge(int* line) {
  int m = master_.pending_line(slave_requests() ? 1 << kCascadeLine : 0);
  // The request can vanish before the acknowledge, as when a level input drops; no in-service bit
  // is set here, so no EOI is due.
  if (m < 0) {
    *line = -1;
    return uint8_t(master_.base + 7);  // spurious IRQ 7
  }
  uint8_t vector;
  if (m == kCascadeLine && slave_requests()) {
    int s = slave_.pending_line(0);
    if (!slave_.auto_eoi) slave_.isr |= uint8_t(1 << s);
    slave_.irr &= uint8_t(~(1 << s));
    vector = uint8_t(slave_.base + s);
    *line = 8 + s;
  } else {
    vector = uint8_t(master_.base + m);
    *line = m;
  }
  if (!master_.auto_eoi) master_.isr |= uint8_t(1 << m);
  // This ends an edge request only: a level-triggered line follows its input in requests(), so if
  // still high it asks again once its in-service bit clears.
  master_.irr &= uint8_t(~(1 << m));
  changed();
  return vector;
}

void Pic::set_input(int line, bool high) {
  Chip& c = line >= 8 ? slave_ : master_;
  uint8_t bit = uint8_t(1 << (line & 7));
  bool was = c.input & bit;
  if (high) {
    c.input |= bit;
    // The latch outlives the input, so a short pulse on an edge-triggered line still interrupts
    // after the line has dropped.
    if (!was) c.irr |= bit;  // rising edge
  } else {
    c.input &= uint8_t(~bit);
  }
  if (was != high) changed();
}

void Pic::set_level_triggered(int line, bool level) {
  Chip& c = line >= 8 ? slave_ : master_;
  uint8_t bit = uint8_t(1 << (line & 7));
  c.level = level ? (c.level | bit) : (c.level & ~bit);
  changed();
}

void Pic::write_command(Chip& c, uint8_t value) {
  if (value & 0x10) {  // ICW1
    c.init_step = 2;
    c.needs_icw4 = value & 0x01;
    c.single = value & 0x02;
    c.imr = 0;
    c.isr = 0;
    c.irr = 0;
    c.lowest_priority = 7;
    c.read_isr = false;
    c.auto_eoi = false;
  } else if (value & 0x08) {  // OCW3
    if (value & 0x02) c.read_isr = value & 0x01;
  } else {  // OCW2
    int line = value & 7;
    switch (value >> 5) {
      case 1: c.end_of_interrupt(c.highest(c.isr)); break;           // non-specific EOI
      case 3: c.end_of_interrupt(line); break;                        // specific EOI
      case 5: {                                                       // rotate on non-specific EOI
        int served = c.highest(c.isr);
        c.end_of_interrupt(served);
        if (served >= 0) c.lowest_priority = uint8_t(served);
        break;
      }
      case 6: c.lowest_priority = uint8_t(line); break;               // set priority
      case 7: c.end_of_interrupt(line); c.lowest_priority = uint8_t(line); break;
      default: break;  // rotate in automatic EOI mode: not modelled
    }
  }
  changed();
}

void Pic::write_data(Chip& c, uint8_t value) {
  switch (c.init_step) {
    case 2:
      c.base = value & 0xF8;
      // ICW3 is skipped for a single chip, and ICW4 unless ICW1 announced it; until the sequence
      // ends, data writes do not reach the mask.
      c.init_step = c.single ? (c.needs_icw4 ? 4 : 0) : 3;
      break;
    case 3:
      c.init_step = c.needs_icw4 ? 4 : 0;
      break;
    case 4:
      c.auto_eoi = value & 0x02;
      c.init_step = 0;
      break;
    default:
      c.imr = value;
      break;
  }
  changed();
}

uint8_t Pic::read(uint16_t port) {
  switch (port) {
    case kMasterCommand: return master_.read_isr ? master_.isr : master_.requests();
    case kMasterData: return master_.imr;
    case kSlaveCommand: return slave_.read_isr ? slave_.isr : slave_.requests();
    case kSlaveData: return slave_.imr;
    case kElcrMaster: return master_.level;
    case kElcrSlave: return slave_.level;
    default: return 0xFF;
  }
}

void Pic::write(uint16_t port, uint8_t value) {
  switch (port) {
    case kMasterCommand: write_command(master_, value); break;
    case kMasterData: write_data(master_, value); break;
    case kSlaveCommand: write_command(slave_, value); break;
    case kSlaveData: write_data(slave_, value); break;
    // Lines 0, 1, 2, 8 and 13 are always edge-triggered on an AT.
    case kElcrMaster: master_.level = value & 0xF8; changed(); break;
    case kElcrSlave: slave_.level = value & 0xDE; changed(); break;
    default: break;
  }
}

}  // namespace vpc
