// The PHY: its registers, management access, set-up, link check and the board sequences.
#pragma once

#include <stdint.h>

namespace phy {

// ---- PHY registers (IEEE 802.3 Clause 22; 0x11 up are the PHY's own) ----------------------

constexpr uint8_t PHY_CONTROL = 0x00;
constexpr uint16_t   CONTROL_RESET = 1u << 15;
constexpr uint16_t   CONTROL_AUTONEG_ENABLE = 1u << 12;
constexpr uint16_t   CONTROL_AUTONEG_RESTART = 1u << 9;
constexpr uint16_t   CONTROL_INIT = CONTROL_RESET | CONTROL_AUTONEG_ENABLE;            // 0x9000
constexpr uint16_t   CONTROL_RENEGOTIATE = CONTROL_INIT | CONTROL_AUTONEG_RESTART;     // 0x9200
constexpr uint8_t PHY_STATUS = 0x01;
constexpr uint16_t   STATUS_LINK_UP = 1u << 2;       // read twice, the second value counts
constexpr uint8_t PHY_ADVERTISE = 0x04;
constexpr uint16_t   ADVERTISE_VALUE = 0x0DE0;       // 10/100 half/full, pause, asym pause
constexpr uint8_t PHY_1000T_STATUS = 0x0A;
constexpr uint16_t   IDLE_ERROR_COUNT = 0x00FF;     // 0xFF: restart auto-negotiation
constexpr uint8_t PHY_SPECIFIC_STATUS = 0x11;
constexpr uint16_t   SPECIFIC_SPEED_MASK = 0xC000;
constexpr uint16_t   SPECIFIC_SPEED_1000 = 0x8000;
constexpr uint16_t   SPECIFIC_SPEED_100 = 0x4000;
constexpr uint16_t   SPECIFIC_SPEED_10 = 0x0000;
constexpr uint16_t   SPECIFIC_FULL_DUPLEX = 1u << 13;
constexpr uint16_t   SPECIFIC_RESOLVED = 1u << 11;
constexpr uint8_t PHY_INT_ENABLE = 0x12;
constexpr uint16_t   INT_ENABLE_VALUE = 0x0C00;
constexpr uint8_t PHY_INT_STATUS = 0x13;             // reading clears a pending PHY event
constexpr uint8_t PHY_DEBUG_ADDR = 0x1D;
constexpr uint8_t PHY_DEBUG_DATA = 0x1E;

// Debug registers, through PHY_DEBUG_ADDR / PHY_DEBUG_DATA.
constexpr uint16_t DEBUG_POWER = 0x00;
constexpr uint16_t   DEBUG_POWER_SAVE = 1u << 12;
constexpr uint16_t DEBUG_02 = 0x02;
constexpr uint16_t   DEBUG_02_POWER_SAVE = 0x3000;
constexpr uint16_t DEBUG_03 = 0x03;
constexpr uint16_t   DEBUG_03_POWER_SAVE = 0x0000;
constexpr uint16_t DEBUG_18 = 0x18;
constexpr uint16_t   DEBUG_18_LINK_DOWN = 0x02EA;
constexpr uint16_t   DEBUG_18_LINK_100 = 0x0BA8;

// Timing.
constexpr unsigned INIT_PHY_EXTRA_POLLS = 25;        // 1 ms apart, after a control time-out
constexpr uint16_t INIT_PHY_EXTRA_POLL_US = 1000;
constexpr unsigned POWER_SAVE_SETTLE_WAITS = 50000;  // of 30 us each
constexpr unsigned POWER_SAVE_SETTLE_US = 30;
constexpr unsigned LINK_POLL_MS = 50;                // two per try of CheckLink
constexpr uint16_t BRING_UP_LINK_TRIES = 5;          // per CheckLink call of InitBoard
constexpr unsigned BRING_UP_LINK_CALLS = 14;
constexpr uint16_t REINIT_LINK_TRIES = 20;

// link_state: a speed code ORed with a duplex code.
constexpr uint8_t LINK_1000 = 0x01;
constexpr uint8_t LINK_100 = 0x02;
constexpr uint8_t LINK_10 = 0x04;
constexpr uint8_t LINK_FULL_DUPLEX = 0x10;
constexpr uint8_t LINK_HALF_DUPLEX = 0x20;
constexpr uint8_t LINK_DUPLEX_MASK = 0xF0;

// ---- Management access and set-up (mdio.cpp) ----------------------------------------------

// 0, with the register stored through `value`; 0xFF on time-out, nothing stored.
uint8_t MdioRead(uint8_t reg, uint16_t* value);
uint8_t MdioWrite(uint8_t reg, uint16_t data);
// A debug register: PHY_DEBUG_ADDR := index, then PHY_DEBUG_DATA read (0 or 0xFF) or written.
uint8_t ReadDebugRegister(uint16_t index, uint16_t* value);
void WriteDebugRegister(uint16_t index, uint16_t value);
uint8_t InitPhy();             // 0, or 0xFF
void PhyEnterPowerSave();
void PhyLeavePowerSave();
// 1 from PhyEnterPowerSave until PhyLeavePowerSave: a terminate that shut the board down and
// then had to stay resident leaves the PHY in power save for the next bring-up to undo.
extern uint8_t phy_power_save;

// ---- Link (link.cpp) ----------------------------------------------------------------------

// Waits up to tries x 100 ms for the link; 0 when up (or after restarting auto-negotiation).
uint8_t CheckLink(uint16_t tries);

// ---- Board sequences (board.cpp) ----------------------------------------------------------

uint8_t InitBoard();      // 0, or 0xFF
uint8_t ShutdownBoard();  // 0, or 0xFF when the reset failed

// The controller made again from scratch: stop, reset, rings, configuration, a look at the link
// for up to `link_tries` x 100 ms, causes cleared, MAC control, the interrupt mask. The restart
// after a fatal cause carries on whatever a step returns (nothing else would bring the
// controller back); reset_interface stops at the first failure and reports it.
enum class OnFailure : uint8_t { CARRY_ON, STOP };
uint8_t RemakeController(OnFailure rule, uint16_t link_tries);  // 0, or 0xFF

// The restart of the interrupt: no wait for the link at interrupt time.
inline void RestartController() {
  RemakeController(OnFailure::CARRY_ON, 0);
}
inline uint8_t ReinitBoard() {  // 0, or 0xFF
  return RemakeController(OnFailure::STOP, REINIT_LINK_TRIES);
}
// Prints through the BIOS only while start-up runs the bring-up (never inside a packet-interface
// call or an interrupt).
void StartupMessage(const char* text);

// What the bring-up reports on its way, for start-up to print. The texts and their printing
// are start-up code (init/main.cpp), given back at residency: the bring-up only names the
// event, and only to the listener that start-up sets while it runs the bring-up.
enum class BringUpNote : uint8_t {
  PHY_FAILED,        // InitPhy failed
  RESOURCES_FAILED,  // GetHwRes failed
  RESOURCES,         // irq and station_addr are known
  LINK_WAIT,         // the wait for the link begins
  LINK_TRY_FAILED,   // one link check found no link
  LINK_WAIT_END,     // the wait is over, link_up tells how
};
extern void (*bring_up_listener)(BringUpNote note);
void Note(BringUpNote note);

}  // namespace phy
