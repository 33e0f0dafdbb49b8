// The Q7 controller's registers: PCI configuration space and the 32-bit registers behind the
// configuration window. Each register with its bits and timing constants beneath it.
#pragma once

#include <stdint.h>

namespace hw {

// A 32-bit controller register. Only ReadReg32/WriteReg32 take it, so its width is fixed.
struct Reg32 {
  uint16_t offset;
};

// ---- PCI configuration space -------------------------------------------------------------

constexpr uint16_t CFG_COMMAND = 0x04;           // standard PCI command register (16 bits)
constexpr uint16_t   CFG_COMMAND_MEMORY = 0x0002;      // memory space enable
constexpr uint16_t   CFG_COMMAND_BUS_MASTER = 0x0004;  // bus master enable
constexpr uint16_t CFG_INTERRUPT_LINE = 0x3C;    // 8 bits: the line the BIOS routed
constexpr uint16_t CFG_44 = 0x44;                // 16 bits, written 0 at start-up
constexpr uint16_t CFG_58 = 0x58;                // 16 bits: high byte 0x6C when an EEPROM is fitted
constexpr uint8_t    CFG_59_EEPROM_PRESENT = 0x6C;
constexpr uint16_t CFG_WINDOW_ADDR = 0x80;       // 32 bits: offset of the register to reach
constexpr uint16_t CFG_WINDOW_DATA = 0x84;       // 32 bits: the selected register

// ---- Flash and EEPROM ----------------------------------------------------------------------

inline constexpr Reg32 REG_FLASH_CONTROL{0x0200};
constexpr uint32_t FLASH_START = 1u << 11;            // starts an access; reads 1 while it runs
constexpr uint32_t FLASH_CONTROL_BIT13 = 1u << 13;    // cleared by ProbeEeprom
constexpr uint32_t FLASH_READ_COMMAND = 0x12AB0100;   // a read (FLASH_START added to run it)
constexpr unsigned FLASH_POLLS = 10;                  // 1 ms apart
inline constexpr Reg32 REG_FLASH_ADDR{0x0204};
inline constexpr Reg32 REG_FLASH_DATA{0x0208};
constexpr uint32_t FLASH_RECORD_BASE = 0x1F000;       // the register record list
constexpr uint8_t FLASH_RECORD_TAG = 0x5A;            // bits 0-7 of a tag word; 16-31: register
inline constexpr Reg32 REG_EEPROM_CONTROL{0x0218};
constexpr uint32_t EEPROM_LOAD = 1u << 11;            // loads the EEPROM into the registers
constexpr unsigned EEPROM_LOAD_MS = 2;

// ---- Controller --------------------------------------------------------------------------

inline constexpr Reg32 REG_12FC{0x12FC};
constexpr uint32_t REG_12FC_VALUE = 0x6600;           // written by FinishControllerInit

inline constexpr Reg32 REG_CONTROL{0x1400};
constexpr uint32_t CONTROL_SOFT_RESET = 1u << 0;      // written alone: soft reset
constexpr uint32_t CONTROL_BIT2 = 1u << 2;            // set by ConfigureController
constexpr unsigned RESET_SETTLE_MS = 1;               // after the soft reset
constexpr unsigned RESET_IDLE_POLLS = 10;             // REG_IDLE_STATUS reads, 1 ms apart

inline constexpr Reg32 REG_1408{0x1408};
constexpr uint32_t REG_1408_VALUE = 100;

inline constexpr Reg32 REG_PHY_ENABLE{0x140C};
constexpr uint32_t PHY_ENABLE = 1u << 0;
constexpr uint32_t PHY_ENABLE_CONFIGURED = 0xFFDC0001;  // ConfigureController's value
constexpr unsigned PHY_ENABLE_SETTLE_US = 500;

inline constexpr Reg32 REG_IDLE_STATUS{0x1410};              // read only; 0 when idle
constexpr uint32_t IDLE_ENGINES_BUSY = 0x0000000F;    // what StopController waits for
constexpr unsigned STOP_IDLE_POLLS = 1001;            // re-reads, 20 us apart
constexpr unsigned STOP_IDLE_POLL_US = 20;

inline constexpr Reg32 REG_MDIO_CONTROL{0x1414};             // one PHY management command at a time
constexpr uint32_t MDIO_DATA = 0x0000FFFF;            // value to write, or the value read
constexpr unsigned MDIO_REGISTER_SHIFT = 16;          // bits 16-20: PHY register number
constexpr uint32_t MDIO_REGISTER_MASK = 0x1F;
constexpr uint32_t MDIO_READ = 1u << 21;              // direction: 1 read, 0 write
constexpr uint32_t MDIO_ALWAYS = 1u << 22;            // written 1 in every command
constexpr uint32_t MDIO_START = 1u << 23;             // written 1; reads 1 until completed
constexpr uint32_t MDIO_BUSY = 1u << 27;              // reads 1 while a command runs
constexpr uint32_t MDIO_BUSY_MASK = MDIO_START | MDIO_BUSY;
constexpr uint32_t MDIO_READ_COMMAND = MDIO_START | MDIO_ALWAYS | MDIO_READ;  // 0x00E00000
constexpr uint32_t MDIO_WRITE_COMMAND = MDIO_START | MDIO_ALWAYS;             // 0x00C00000
constexpr unsigned MDIO_POLLS = 30;                   // 2 us apart
constexpr unsigned MDIO_POLL_US = 2;

inline constexpr Reg32 REG_MAC_CONTROL{0x1480};
constexpr uint32_t MAC_CONTROL_BASE = 0x20001CCD;     // written whenever the link is up
constexpr uint32_t MAC_RECEIVE_ENABLE = 1u << 1;
constexpr uint32_t MAC_FULL_DUPLEX = 1u << 5;
constexpr uint32_t MAC_PROMISCUOUS = 1u << 15;
constexpr uint32_t MAC_ALL_MULTICAST = 1u << 25;
constexpr uint32_t MAC_BROADCAST = 1u << 26;
constexpr uint32_t MAC_STOP_MASK = 0x0000000F;        // cleared by StopController

inline constexpr Reg32 REG_1484{0x1484};
constexpr uint32_t REG_1484_VALUE = 0x60405060;

// Station address, byte 0 first on the wire.
inline constexpr Reg32 REG_STATION_ADDR_LOW{0x1488};         // bytes 2..5 in bits 31-24 .. 7-0
inline constexpr Reg32 REG_STATION_ADDR_HIGH{0x148C};        // byte 0 in bits 15-8, byte 1 in 7-0

inline constexpr Reg32 REG_MCAST_HASH_0{0x1490};             // hash entries 0-31
inline constexpr Reg32 REG_MCAST_HASH_1{0x1494};             // hash entries 32-63

inline constexpr Reg32 REG_1498{0x1498};
constexpr uint32_t REG_1498_VALUE = 0x07A1F037;

inline constexpr Reg32 REG_MAX_FRAME{0x149C};
constexpr uint32_t MAX_FRAME_LENGTH = 1522;

// DMA areas (hw/rings.h): physical addresses and sizes, written by ConfigureController.
inline constexpr Reg32 REG_RING_ADDR_HIGH{0x1540};           // upper 32 bits of every area: 0
inline constexpr Reg32 REG_TXD_ADDR{0x1544};
inline constexpr Reg32 REG_TXD_SIZE{0x1548};                 // in dwords
inline constexpr Reg32 REG_TXS_ADDR{0x154C};
inline constexpr Reg32 REG_TXS_SIZE{0x1550};                 // in entries
inline constexpr Reg32 REG_RX_ADDR{0x1554};
inline constexpr Reg32 REG_RX_COUNT{0x1558};                 // in entries

inline constexpr Reg32 REG_DMA_1580{0x1580};
constexpr uint32_t DMA_ENGINE_ENABLE = 1u << 0;       // in REG_DMA_1580 and REG_DMA_15A0
inline constexpr Reg32 REG_1590{0x1590};
constexpr uint32_t REG_1590_VALUE = 0x177;
inline constexpr Reg32 REG_DMA_15A0{0x15A0};
inline constexpr Reg32 REG_15A8{0x15A8};
constexpr uint32_t REG_15A8_VALUE = 0x0002000E;
constexpr unsigned CONFIGURE_SETTLE_US = 500;         // after REG_PHY_ENABLE

// Mailboxes.
inline constexpr Reg32 REG_TXD_PRODUCER{0x15F0};             // end of the queued transmit data, dwords
inline constexpr Reg32 REG_RX_CONSUMER{0x15F4};              // next receive entry the driver examines

// Interrupt causes: the same bit in status and mask.
inline constexpr Reg32 REG_INT_STATUS{0x1600};               // write 1 to bits 0-30 to clear
inline constexpr Reg32 REG_INT_MASK{0x1604};                 // 1 enables the cause
constexpr uint32_t INT_RECEIVE = 1u << 1;
constexpr uint32_t INT_RESTART_9 = 1u << 9;
constexpr uint32_t INT_RESTART_10 = 1u << 10;
constexpr uint32_t INT_PHY_EVENT = 1u << 11;
constexpr uint32_t INT_RECEIVE_16 = 1u << 16;
constexpr uint32_t INT_RECEIVE_17 = 1u << 17;
constexpr uint32_t INT_RESTART_28 = 1u << 28;         // also repeats ConfigureController
constexpr uint32_t INT_NOT_A_CAUSE = 1u << 31;        // written 0 by every acknowledgement
constexpr uint32_t INT_RESTART_CAUSES = INT_RESTART_9 | INT_RESTART_10 | INT_RESTART_28;
constexpr uint32_t INT_MASK_NORMAL = INT_RECEIVE | INT_RESTART_CAUSES | INT_PHY_EVENT |
                                     INT_RECEIVE_16 | INT_RECEIVE_17;
constexpr uint32_t INT_CLEAR_ALL = 0xFFFFFFFF;        // first step of ConfigureController
constexpr uint32_t INT_CLEAR_CAUSES = 0x7FFFFFFF;     // every cause, bit 31 written 0
static_assert(INT_MASK_NORMAL == 0x10030E02);
static_assert(INT_RESTART_CAUSES == 0x10000600);

}  // namespace hw
