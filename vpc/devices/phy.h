// The model of the Q7's PHY: its management registers, debug registers and link state machine.
//
// The controller reaches it through its MDIO register; tests may also drive the cable and the
// link partner directly. Behaviour the driver relies on:
//   - register 1 bit 2 (link) latches low: after a link loss the first read shows 0;
//   - a write of register 0 with bit 15 (reset) or bit 9 (restart auto-negotiation) takes the
//     link down and negotiates again; both bits clear themselves. A reset keeps the
//     advertisement (4, 9), the interrupt enable (0x12) and the debug registers;
//   - the link comes up `link_up_delay` after negotiation starts, at the best mode that our
//     advertisement and the partner's have in common (none in common: it stays down);
//   - register 0x13 latches events (bit 10 link changed, bit 11 auto-negotiation completed)
//     and clears on read; every event enabled in 0x12 signals the controller (its cause bit 11),
//     and so does enabling an event that is already latched;
//   - debug register 0 bit 12 (power save) holds the link down while it is set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vpc/device.h"
#include "vpc/devices/event_scope.h"

namespace vpc {

namespace phy {
constexpr uint8_t CONTROL = 0;
constexpr uint16_t CONTROL_RESET = 1u << 15;
constexpr uint16_t CONTROL_SPEED_100 = 1u << 13;  // forced speed, with bit 6
constexpr uint16_t CONTROL_AN_ENABLE = 1u << 12;
constexpr uint16_t CONTROL_POWER_DOWN = 1u << 11;
constexpr uint16_t CONTROL_AN_RESTART = 1u << 9;
constexpr uint16_t CONTROL_FULL_DUPLEX = 1u << 8;  // forced duplex
constexpr uint16_t CONTROL_SPEED_1000 = 1u << 6;
constexpr uint8_t STATUS = 1;
constexpr uint16_t STATUS_LINK = 1u << 2;          // latches low
constexpr uint16_t STATUS_AN_COMPLETE = 1u << 5;
constexpr uint16_t STATUS_ABILITIES = 0x7909;      // 10/100 half/full, AN, extended status and regs
constexpr uint8_t ID1 = 2;
constexpr uint8_t ID2 = 3;
constexpr uint8_t ADVERTISE = 4;
constexpr uint16_t ADVERTISE_10_HALF = 1u << 5;
constexpr uint16_t ADVERTISE_10_FULL = 1u << 6;
constexpr uint16_t ADVERTISE_100_HALF = 1u << 7;
constexpr uint16_t ADVERTISE_100_FULL = 1u << 8;
constexpr uint8_t PARTNER_ABILITY = 5;
constexpr uint8_t AN_EXPANSION = 6;
constexpr uint8_t GIGABIT_CONTROL = 9;
constexpr uint16_t GIGABIT_ADVERTISE_HALF = 1u << 8;
constexpr uint16_t GIGABIT_ADVERTISE_FULL = 1u << 9;
constexpr uint8_t GIGABIT_STATUS = 10;
constexpr uint16_t GIGABIT_PARTNER_HALF = 1u << 10;
constexpr uint16_t GIGABIT_PARTNER_FULL = 1u << 11;
constexpr uint16_t IDLE_ERROR_COUNT = 0xFF;
constexpr uint8_t EXTENDED_STATUS = 15;
constexpr uint8_t SPECIFIC_STATUS = 0x11;
constexpr unsigned SPECIFIC_SPEED_SHIFT = 14;      // 00 10, 01 100, 10 1000, 11 none
constexpr uint16_t SPECIFIC_FULL_DUPLEX = 1u << 13;
constexpr uint16_t SPECIFIC_RESOLVED = 1u << 11;
constexpr uint16_t SPECIFIC_LINK = 1u << 10;
constexpr uint8_t INT_ENABLE = 0x12;
constexpr uint8_t INT_STATUS = 0x13;               // cleared on read
constexpr uint16_t EVENT_LINK_CHANGED = 1u << 10;
constexpr uint16_t EVENT_AN_COMPLETE = 1u << 11;
constexpr uint8_t DEBUG_ADDR = 0x1D;
constexpr uint8_t DEBUG_DATA = 0x1E;
constexpr uint8_t DEBUG_POWER = 0x00;
constexpr uint16_t DEBUG_POWER_SAVE = 1u << 12;
constexpr unsigned DEBUG_REGISTER_COUNT = 64;
}  // namespace phy

enum class LinkSpeed : uint8_t { Mbps10, Mbps100, Mbps1000 };

struct LinkMode {
  LinkSpeed speed = LinkSpeed::Mbps100;
  bool full_duplex = true;
};

struct PhySettings {
  bool cable_plugged = true;
  // What the far end offers: every mode up to and including this one, at half duplex, and at
  // full duplex too when `full_duplex` is set.
  LinkMode partner{};
  VirtualTime link_up_delay = 200 * kMillisecond;
  bool power_save = false;  // debug register 0 bit 12 at power-on, as a terminated driver leaves it
  uint16_t id1 = 0x0051;
  uint16_t id2 = 0x3770;
  // Faults, read whenever the registers are read; change them at any time through settings().
  uint8_t idle_error_count = 0;      // 0xFF: the error condition the driver answers with a restart
  bool unresolved = false;           // link up, but register 0x11 never shows "resolved"
  bool invalid_speed = false;        // register 0x11 shows speed bits 11
};

struct PhyAccess {
  VirtualTime time;
  uint8_t reg;
  uint16_t value;
  bool write;
};

class Phy {
 public:
  Phy(Clock* clock, PhySettings settings);

  uint16_t read(uint8_t reg);
  void write(uint8_t reg, uint16_t value);
  // Register contents without the side effects of a read (latches, clear on read).
  uint16_t peek(uint8_t reg) const;
  uint16_t debug_register(uint8_t index) const { return debug_[index % phy::DEBUG_REGISTER_COUNT]; }

  // Called once for every event that the PHY signals to the controller.
  void set_event_sink(std::function<void()> sink) { event_sink_ = std::move(sink); }

  void plug();
  void unplug();
  // Unplugs the cable now and plugs it again after DOWN_FOR.
  void flap(VirtualTime down_for);
  void set_partner(LinkMode partner);
  PhySettings& settings() { return settings_; }

  bool link_up() const { return link_up_; }
  LinkMode link_mode() const { return mode_; }
  uint64_t link_changes() const { return link_changes_; }
  // Writes to registers the PHY does not let software change, counted for the controller.
  uint64_t read_only_writes() const { return read_only_writes_; }
  const std::vector<PhyAccess>& access_log() const { return log_; }
  void clear_access_log() { log_.clear(); }

 private:
  void start_negotiation();
  void complete_negotiation();
  void link_down();
  bool resolve(LinkMode* mode) const;
  void post_event(uint16_t bits);
  bool powered() const;

  EventScope events_;
  PhySettings settings_;
  std::function<void()> event_sink_;
  uint16_t control_ = phy::CONTROL_AN_ENABLE;
  uint16_t advertise_ = 0x01E1;
  uint16_t gigabit_control_ = phy::GIGABIT_ADVERTISE_FULL | phy::GIGABIT_ADVERTISE_HALF;
  uint16_t int_enable_ = 0;
  uint16_t int_status_ = 0;
  uint16_t debug_addr_ = 0;
  uint16_t debug_[phy::DEBUG_REGISTER_COUNT] = {};
  uint16_t other_[32] = {};  // registers with no behaviour: recorded, read back
  bool link_up_ = false;
  bool link_latched_low_ = true;
  bool an_complete_ = false;
  LinkMode mode_{};
  Clock::EventId negotiation_ = 0;
  bool negotiating_ = false;
  uint64_t link_changes_ = 0;
  uint64_t read_only_writes_ = 0;
  std::vector<PhyAccess> log_;
};

const char* LinkSpeedName(LinkSpeed speed);
uint32_t LinkSpeedMbps(LinkSpeed speed);

}  // namespace vpc
