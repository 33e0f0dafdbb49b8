// The model of the Q7's PHY: its management registers, debug registers and link state machine.
#include "vpc/devices/phy.h"

namespace vpc {

namespace {

// Modes in order of preference, with the advertisement bit of each (register 4, or 9 for 1000).
struct ModeBit {
  // For a row of register 9 the bit belongs to the gigabit control register; resolve() picks
  // advertise_ or gigabit_control_ by the reg field.
  LinkMode mode;
  uint8_t reg;
  uint16_t bit;
};
// The order is the priority, since resolve() stops at the first row that both sides have. peek()
// walks the same table for register 5 and skips the gigabit rows there.
constexpr ModeBit kModesBestFirst[] = {
    {{LinkSpeed::Mbps1000, true}, phy::GIGABIT_CONTROL, phy::GIGABIT_ADVERTISE_FULL},
    {{LinkSpeed::Mbps1000, false}, phy::GIGABIT_CONTROL, phy::GIGABIT_ADVERTISE_HALF},
    {{LinkSpeed::Mbps100, true}, phy::ADVERTISE, phy::ADVERTISE_100_FULL},
    {{LinkSpeed::Mbps100, false}, phy::ADVERTISE, phy::ADVERTISE_100_HALF},
    {{LinkSpeed::Mbps10, true}, phy::ADVERTISE, phy::ADVERTISE_10_FULL},
    {{LinkSpeed::Mbps10, false}, phy::ADVERTISE, phy::ADVERTISE_10_HALF},
};

// Depends on LinkSpeed being declared in ascending order. A partner of 100 Mbps half duplex offers
// 100 half and 10 half, but neither 10 full nor a gigabit mode.
bool PartnerOffers(const LinkMode& partner, const LinkMode& mode) {
  return mode.speed <= partner.speed && (!mode.full_duplex || partner.full_duplex);
}

uint16_t SpeedCode(LinkSpeed speed) {
  switch (speed) {
    case LinkSpeed::Mbps10: return 0;
    case LinkSpeed::Mbps100: return 1;
    case LinkSpeed::Mbps1000: return 2;
  }
  return 3;
}

// write() counts and drops writes to these registers; the controller compares that count to report
// the refusal.
bool IsReadOnly(uint8_t reg) {
  switch (reg) {
    case phy::STATUS: case phy::ID1: case phy::ID2: case phy::PARTNER_ABILITY:
    case phy::AN_EXPANSION: case phy::GIGABIT_STATUS: case phy::EXTENDED_STATUS:
    case phy::SPECIFIC_STATUS: case phy::INT_STATUS:
      return true;
    default:
      return false;
  }
}

}  // namespace

const char* LinkSpeedName(LinkSpeed speed) {
  switch (speed) {
    case LinkSpeed::Mbps10: return "10 Mbps";
    case LinkSpeed::Mbps100: return "100 Mbps";
    case LinkSpeed::Mbps1000: return "1000 Mbps";
  }
  return "?";
}

// The transmit timing divides by this value, so the fallback must not be zero.
uint32_t LinkSpeedMbps(LinkSpeed speed) {
  switch (speed) {
    case LinkSpeed::Mbps10: return 10;
    case LinkSpeed::Mbps100: return 100;
    case LinkSpeed::Mbps1000: return 1000;
  }
  return 100;
}

Phy::Phy(Clock* clock, PhySettings settings) : events_(clock), settings_(settings) {
  // Has to come before start_negotiation(), which looks at this bit through powered(): with power
  // save set nothing is scheduled, and the link waits until the bit is cleared through the debug
  // registers.
  if (settings_.power_save) debug_[phy::DEBUG_POWER] = phy::DEBUG_POWER_SAVE;
  start_negotiation();  // from power-on
}

uint16_t Phy::peek(uint8_t reg) const {
  reg &= 0x1F;
  switch (reg) {
    case phy::CONTROL: return control_;
    case phy::STATUS:
      // The latch starts out set, so the first read of register 1 shows no link even if the link
      // is already up; read() clears the latch and the next read shows the real state.
      return phy::STATUS_ABILITIES | (an_complete_ ? phy::STATUS_AN_COMPLETE : 0) |
             (link_up_ && !link_latched_low_ ? phy::STATUS_LINK : 0);
    case phy::ID1: return settings_.id1;
    case phy::ID2: return settings_.id2;
    case phy::ADVERTISE: return advertise_;
    case phy::PARTNER_ABILITY: {
      if (!an_complete_) return 0;
      // A partner of 100 Mbps full duplex gives 0x4001 | 0x01E0 = 0x41E1. A gigabit partner gives
      // the same value here and shows its extra modes in register 10.
      uint16_t value = 0x4001;  // acknowledge, IEEE 802.3 selector
      for (const ModeBit& m : kModesBestFirst)
        if (m.reg == phy::ADVERTISE && PartnerOffers(settings_.partner, m.mode)) value |= m.bit;
      return value;
    }
    case phy::AN_EXPANSION: return an_complete_ ? 1 : 0;
    case phy::GIGABIT_CONTROL: return gigabit_control_;
    case phy::GIGABIT_STATUS: {
      // The error count fills the low eight bits and so stays clear of the partner bits 10 and 11.
      uint16_t value = settings_.idle_error_count;
      if (an_complete_ && settings_.partner.speed == LinkSpeed::Mbps1000)
        value |= phy::GIGABIT_PARTNER_HALF | (settings_.partner.full_duplex ? phy::GIGABIT_PARTNER_FULL : 0);
      return value;
    }
    case phy::EXTENDED_STATUS: return 0x3000;  // 1000BASE-T full and half duplex capable
    case phy::SPECIFIC_STATUS: {
      if (!link_up_) return 0;
      uint16_t speed = settings_.invalid_speed ? 3 : SpeedCode(mode_.speed);
      // A resolved link at 100 Mbps full duplex reads 0x4000 | 0x2000 | 0x0800 | 0x0400 = 0x6C00.
      return static_cast<uint16_t>(speed << phy::SPECIFIC_SPEED_SHIFT) |
             (mode_.full_duplex ? phy::SPECIFIC_FULL_DUPLEX : 0) |
             (settings_.unresolved ? 0 : phy::SPECIFIC_RESOLVED) | phy::SPECIFIC_LINK;
    }
    case phy::INT_ENABLE: return int_enable_;
    case phy::INT_STATUS: return int_status_;
    case phy::DEBUG_ADDR: return debug_addr_;
    case phy::DEBUG_DATA: return debug_register(static_cast<uint8_t>(debug_addr_));
    default: return other_[reg];
  }
}

uint16_t Phy::read(uint8_t reg) {
  reg &= 0x1F;
  // The value is taken before the latches are cleared, so the caller still sees the link loss or
  // the events that this read acknowledges.
  uint16_t value = peek(reg);
  if (reg == phy::STATUS) link_latched_low_ = false;
  if (reg == phy::INT_STATUS) int_status_ = 0;
  log_.push_back({events_.now(), reg, value, false});
  return value;
}

void Phy::write(uint8_t reg, uint16_t value) {
  reg &= 0x1F;
  log_.push_back({events_.now(), reg, value, true});
  if (IsReadOnly(reg)) {
    ++read_only_writes_;
    return;
  }
  switch (reg) {
    case phy::CONTROL: {
      uint16_t old = control_;
      // Both command bits are dropped before storing, so they read back as 0 at once. Rewriting
      // the current value without them leaves the link alone: 0x1000 over 0x1000 does nothing,
      // 0x1200 negotiates again.
      control_ = value & ~(phy::CONTROL_RESET | phy::CONTROL_AN_RESTART);
      if ((value & (phy::CONTROL_RESET | phy::CONTROL_AN_RESTART)) || old != control_)
        start_negotiation();
      break;
    }
    // Storing this does not restart negotiation; resolve() reads the value when a negotiation
    // completes.
    case phy::ADVERTISE: advertise_ = value; break;
    case phy::GIGABIT_CONTROL: gigabit_control_ = value; break;
    case phy::INT_ENABLE: {
      // Signals a latched event that becomes enabled, but not if another enabled event was already
      // latched before the write.
      bool was_pending = int_status_ & int_enable_;
      int_enable_ = value;
      if (!was_pending && (int_status_ & int_enable_) && event_sink_) event_sink_();
      break;
    }
    case phy::DEBUG_ADDR: debug_addr_ = value; break;
    case phy::DEBUG_DATA: {
      // Agrees with the read path, which first cuts the address to eight bits, because 64 divides
      // 256.
      unsigned index = debug_addr_ % phy::DEBUG_REGISTER_COUNT;
      bool was_saving = !powered();
      debug_[index] = value;
      if (index == phy::DEBUG_POWER && was_saving != !powered()) start_negotiation();
      break;
    }
    default: other_[reg] = value; break;
  }
}

bool Phy::powered() const {
  return !(control_ & phy::CONTROL_POWER_DOWN) && !(debug_[phy::DEBUG_POWER] & phy::DEBUG_POWER_SAVE);
}

void Phy::plug() {
  settings_.cable_plugged = true;
  start_negotiation();
}

void Phy::unplug() {
  settings_.cable_plugged = false;
  start_negotiation();  // which cannot succeed: the link just goes down
}

void Phy::flap(VirtualTime down_for) {
  unplug();
  // The id is not kept, so a later plug() or unplug() does not cancel this: the cable goes back in
  // when the time is over. With a 100 ms flap and the default delay of 200 ms the link returns
  // after 300 ms.
  events_.schedule(events_.now() + down_for, [this] { plug(); });
}

void Phy::set_partner(LinkMode partner) {
  settings_.partner = partner;
  start_negotiation();
}

// Takes the link down and, when the cable and power allow, brings it up again after the delay.
void Phy::start_negotiation() {
  // Leaves one negotiation pending at most, and the delay counts from the latest start.
  if (negotiating_) events_.cancel(negotiation_);
  negotiating_ = false;
  link_down();
  if (!settings_.cable_plugged || !powered()) return;
  negotiating_ = true;
  negotiation_ = events_.schedule(events_.now() + settings_.link_up_delay,
                                  [this] { complete_negotiation(); });
}

void Phy::complete_negotiation() {
  negotiating_ = false;
  LinkMode mode;
  if (!resolve(&mode)) return;  // nothing in common: no link
  mode_ = mode;
  link_up_ = true;
  // A forced mode brings the link up too, but without reporting auto-negotiation as complete.
  an_complete_ = control_ & phy::CONTROL_AN_ENABLE;
  ++link_changes_;
  post_event(phy::EVENT_LINK_CHANGED | (an_complete_ ? phy::EVENT_AN_COMPLETE : 0));
}

bool Phy::resolve(LinkMode* mode) const {
  if (!(control_ & phy::CONTROL_AN_ENABLE)) {
    // Bit 6 wins when both speed bits are set. A forced mode is checked against the partner's
    // speed alone; duplex is not compared.
    LinkSpeed speed = (control_ & phy::CONTROL_SPEED_1000) ? LinkSpeed::Mbps1000
                      : (control_ & phy::CONTROL_SPEED_100) ? LinkSpeed::Mbps100
                                                            : LinkSpeed::Mbps10;
    *mode = {speed, static_cast<bool>(control_ & phy::CONTROL_FULL_DUPLEX)};
    return speed <= settings_.partner.speed;
  }
  for (const ModeBit& m : kModesBestFirst) {
    uint16_t ours = m.reg == phy::ADVERTISE ? advertise_ : gigabit_control_;
    if ((ours & m.bit) && PartnerOffers(settings_.partner, m.mode)) {
      *mode = m.mode;
      return true;
    }
  }
  return false;
}

void Phy::link_down() {
  an_complete_ = false;
  // The counter, the latch and the event belong to a real loss of link, so calling this with the
  // link already down has no further effect.
  if (!link_up_) return;
  link_up_ = false;
  link_latched_low_ = true;
  ++link_changes_;
  post_event(phy::EVENT_LINK_CHANGED);
}

// Every enabled event is signalled, whether or not an earlier one is still latched in 0x13.
void Phy::post_event(uint16_t bits) {
  // Latched even when not enabled, so that a later write of 0x12 can still signal it.
  int_status_ |= bits;
  if ((bits & int_enable_) && event_sink_) event_sink_();
}

}  // namespace vpc
