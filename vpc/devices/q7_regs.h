// The Q7 controller's PCI configuration registers, controller registers and DMA record bits, as the model implements them.
//
// Transcribed for the model on its own, apart from the driver's register header, so that a wrong
// offset or bit on either side shows up as a failing test instead of agreeing with itself.
#pragma once

#include <cstdint>

namespace vpc::q7 {

// ---- PCI configuration space -------------------------------------------------------------------

constexpr uint8_t CFG_VENDOR_ID = 0x00;     // 16 bits, read only
constexpr uint8_t CFG_DEVICE_ID = 0x02;     // 16 bits, read only
constexpr uint8_t CFG_COMMAND = 0x04;       // 16 bits
constexpr uint16_t CMD_IO_SPACE = 1u << 0;
constexpr uint16_t CMD_MEMORY_SPACE = 1u << 1;
constexpr uint16_t CMD_BUS_MASTER = 1u << 2;  // every DMA access needs it
constexpr uint16_t CMD_WRITABLE = 0x0547;     // I/O, memory, master, parity, SERR, INTx disable
constexpr uint8_t CFG_STATUS = 0x06;          // 16 bits, read only
constexpr uint8_t CFG_REVISION = 0x08;        // 8 bits, read only
constexpr uint8_t CFG_CLASS = 0x09;           // 24 bits: 02 00 00, Ethernet controller
constexpr uint32_t CLASS_ETHERNET = 0x020000;
constexpr uint8_t CFG_HEADER_TYPE = 0x0E;
constexpr uint8_t CFG_SUBSYSTEM_VENDOR = 0x2C;
constexpr uint8_t CFG_SUBSYSTEM_ID = 0x2E;
constexpr uint8_t CFG_INTERRUPT_LINE = 0x3C;  // 8 bits, set by the BIOS; 0xFF: no line
constexpr uint8_t CFG_INTERRUPT_PIN = 0x3D;   // 8 bits, read only: 1 (INTA#)
constexpr uint8_t CFG_44 = 0x44;              // 32 bits, recorded (the driver writes 0 at start)
constexpr uint8_t CFG_58 = 0x58;              // 16 bits, read only
constexpr uint8_t CFG_59_EEPROM_FITTED = 0x6C;  // byte 0x59 when the board carries an EEPROM
constexpr uint8_t CFG_WINDOW_ADDR = 0x80;     // 32 bits: offset of the controller register
constexpr uint8_t CFG_WINDOW_DATA = 0x84;     // 32 bits: the register selected by CFG_WINDOW_ADDR

// ---- Controller registers (all 32 bits, reached through the window) ----------------------------

constexpr uint16_t REG_FLASH_CONTROL = 0x0200;
constexpr uint32_t FLASH_START = 1u << 11;        // written 1 starts an access; reads 1 while it runs
constexpr uint32_t FLASH_BIT13 = 1u << 13;        // recorded; the driver clears it when set
constexpr uint32_t FLASH_READ_COMMAND = 0x12AB0100;  // the only command the flash answers
constexpr uint16_t REG_FLASH_ADDR = 0x0204;
constexpr uint16_t REG_FLASH_DATA = 0x0208;
constexpr uint32_t FLASH_RECORD_BASE = 0x1F000;   // flash address of the register record list
constexpr uint32_t FLASH_TAG_MARK = 0x5A;         // bits 0-7 of a record's tag word
constexpr uint16_t REG_EEPROM_CONTROL = 0x0218;
constexpr uint32_t EEPROM_LOAD = 1u << 11;        // set: load the EEPROM into the address registers

constexpr uint16_t REG_12FC = 0x12FC;  // recorded

constexpr uint16_t REG_CONTROL = 0x1400;
constexpr uint32_t CONTROL_SOFT_RESET = 1u << 0;  // self-clearing
constexpr uint16_t REG_1408 = 0x1408;             // recorded
constexpr uint16_t REG_PHY_ENABLE = 0x140C;       // recorded
constexpr uint16_t REG_IDLE_STATUS = 0x1410;      // read only; 0 when idle
constexpr uint32_t IDLE_TX_ENGINE = 1u << 0;      // a transmit record is in flight
constexpr uint32_t IDLE_ENGINE_BITS = 0xF;        // the engine bits a stop waits for
constexpr uint32_t IDLE_RESETTING = 1u << 4;      // soft reset still in progress

constexpr uint16_t REG_MDIO_CONTROL = 0x1414;
constexpr uint32_t MDIO_DATA_MASK = 0xFFFF;
constexpr unsigned MDIO_REG_SHIFT = 16;
constexpr uint32_t MDIO_REG_MASK = 0x1F;
constexpr uint32_t MDIO_READ = 1u << 21;   // 1 = read, 0 = write
constexpr uint32_t MDIO_BIT22 = 1u << 22;  // written 1 in every command
constexpr uint32_t MDIO_START = 1u << 23;  // starts a command; reads 1 until it has completed
constexpr uint32_t MDIO_BUSY = 1u << 27;   // reads 1 while a command is in progress

constexpr uint16_t REG_MAC_CONTROL = 0x1480;
constexpr uint32_t MAC_RX_ENABLE = 1u << 1;
constexpr uint32_t MAC_FULL_DUPLEX = 1u << 5;
constexpr uint32_t MAC_PROMISCUOUS = 1u << 15;
constexpr uint32_t MAC_ALL_MULTICAST = 1u << 25;
constexpr uint32_t MAC_BROADCAST = 1u << 26;
constexpr uint16_t REG_1484 = 0x1484;              // recorded
constexpr uint16_t REG_STATION_ADDR_LOW = 0x1488;  // bytes 2..5, byte 2 in bits 24-31
constexpr uint16_t REG_STATION_ADDR_HIGH = 0x148C; // bytes 0..1, byte 0 in bits 8-15
constexpr uint16_t REG_MCAST_HASH_0 = 0x1490;      // entries 0-31
constexpr uint16_t REG_MCAST_HASH_1 = 0x1494;      // entries 32-63
constexpr uint16_t REG_1498 = 0x1498;              // recorded
constexpr uint16_t REG_MAX_FRAME = 0x149C;         // longest frame accepted, FCS included

constexpr uint16_t REG_RING_ADDR_HIGH = 0x1540;  // upper 32 address bits of every area
constexpr uint16_t REG_TXD_ADDR = 0x1544;
constexpr uint16_t REG_TXD_SIZE = 0x1548;        // in dwords
constexpr uint16_t REG_TXS_ADDR = 0x154C;
constexpr uint16_t REG_TXS_SIZE = 0x1550;        // in entries of 4 bytes
constexpr uint16_t REG_RX_ADDR = 0x1554;
constexpr uint16_t REG_RX_COUNT = 0x1558;        // in entries of RX_ENTRY_SIZE bytes
constexpr uint16_t REG_DMA_1580 = 0x1580;        // bit 0: transmit DMA engine enable
constexpr uint16_t REG_1590 = 0x1590;            // recorded
constexpr uint16_t REG_DMA_15A0 = 0x15A0;        // bit 0: receive DMA engine enable
constexpr uint32_t DMA_ENABLE = 1u << 0;
constexpr uint16_t REG_15A8 = 0x15A8;            // recorded
constexpr uint16_t REG_TXD_PRODUCER = 0x15F0;    // end of queued transmit data, in dwords
constexpr uint16_t REG_RX_CONSUMER = 0x15F4;     // next receive entry the driver will examine

constexpr uint16_t REG_INT_STATUS = 0x1600;  // bits 0-30 write 1 to clear
constexpr uint32_t INT_ASSERTED = 1u << 31;  // reads 1 while (causes AND mask) is non-zero
constexpr uint32_t INT_CAUSE_BITS = 0x7FFFFFFF;
constexpr uint16_t REG_INT_MASK = 0x1604;

// ---- Interrupt causes the model raises (the one table of them) ---------------------------------

constexpr uint32_t CAUSE_TX_DONE = 1u << 0;       // a transmit status was written (the driver polls)
constexpr uint32_t CAUSE_TX_DMA_ERROR = 1u << 9;  // a transmit DMA access failed: restart cause
constexpr uint32_t CAUSE_RX_DMA_ERROR = 1u << 10; // a receive DMA access failed: restart cause
constexpr uint32_t CAUSE_PHY_EVENT = 1u << 11;    // the PHY signalled an event (link change)
constexpr uint32_t CAUSE_RX_RING_FULL = 1u << 16; // a frame found no free receive entry
constexpr uint32_t CAUSE_RX_FRAME = 1u << 17;     // a frame was written into the receive ring
constexpr uint32_t CAUSE_CONFIG_ERROR = 1u << 28; // engines started on a bad configuration: restart

// ---- DMA records ---------------------------------------------------------------------------------

constexpr uint32_t STATUS_LENGTH = 0x7FF;    // bits 0-10
constexpr uint32_t STATUS_OK = 1u << 16;
constexpr uint32_t STATUS_UPDATED = 1u << 31;
constexpr uint32_t TX_HEADER_RESERVED = ~STATUS_LENGTH;  // must be written 0

constexpr uint32_t RX_ENTRY_SIZE = 1536;
constexpr uint32_t RX_FRAME_OFFSET = 8;  // status, second status word, then the frame
constexpr uint32_t RX_FRAME_ROOM = RX_ENTRY_SIZE - RX_FRAME_OFFSET;  // 1528
constexpr uint32_t TX_STATUS_SIZE = 4;
constexpr uint32_t FCS_SIZE = 4;

}  // namespace vpc::q7
