// The client side of the Packet Driver Specification, shared by the tools: finding a driver,
// calling it, the records it returns, and the tools' common parsing and printing.
#pragma once

#include <stdint.h>

#include "api/packet_interface.h"
#include "rt/far.h"

namespace pkt {

using api::CallAx;
using api::Function;

// Error codes (DH with carry set). Results of the calls below are bytes: 0, or one of these.
constexpr uint8_t CANT_SEND = uint8_t(api::ErrorCode::CANT_SEND);
// Highest code that the Packet Driver Specification names.
constexpr uint8_t LAST_ERROR = uint8_t(api::ErrorCode::CANT_RESET);

using api::CLASS_ETHERNET_II;
using api::IF_NUMBER_ANY;
using api::IF_TYPE_ANY;

// The range that the Packet Driver Specification gives drivers.
constexpr uint8_t FIRST_INT = 0x60;
constexpr uint8_t LAST_INT = 0x80;

// The register set of one call: loaded before it, and holding what the driver returned after
// it (pkt_call.S reads and writes it by its offsets, pkt_offsets.h).
struct Registers {
  uint32_t eax, ebx, ecx, edx, esi, edi;
  uint16_t ds, es;
  uint16_t flags;
};

// driver_info's answer.
struct DriverInfo {
  uint16_t version;
  uint8_t if_class;
  uint16_t if_type;
  uint8_t if_number;
  uint8_t functionality;
  char name[16];  // zero-terminated copy of the driver's name
};

// get_parameters' block and get_statistics' seven 32-bit counters.
using Parameters = api::ParamBlock;
using Statistics = api::Statistics;

constexpr uint16_t MAX_ADDR_LEN = 16;

// The exit codes that every tool gives; a tool numbers its own from EXIT_OWN_FIRST.
enum CommonExitCode : int {
  EXIT_OK = 0,
  EXIT_USAGE = 1,
  EXIT_NO_DRIVER = 2,
  EXIT_CALL_FAILED = 3,
  EXIT_OWN_FIRST = 4,
};

// The driver that the calls below go to.
struct Driver {
  uint8_t vector;
  FarPtr entry;
};

// A packet driver at `vector` (0: the first from FIRST_INT to LAST_INT). False when none.
bool FindDriver(uint8_t vector, Driver& driver);

// FindDriver, or a message that names the tool and where it looked.
bool FindDriverOrReport(const char* tool, uint8_t vector, Driver& driver);

uint8_t GetDriverInfo(const Driver& driver, DriverInfo& info);
// `receiver` is far-called by the driver for every frame of the type.
uint8_t AccessType(const Driver& driver, uint8_t if_class, const void* type, uint16_t type_len,
                   void (*receiver)(), uint16_t& handle);
uint8_t ReleaseType(const Driver& driver, uint16_t handle);
uint8_t SendPkt(const Driver& driver, const void* frame, uint16_t length);
// `length` is the buffer's size on entry and the address's length on success.
uint8_t GetAddress(const Driver& driver, uint16_t handle, uint8_t* address, uint16_t& length);
uint8_t GetParameters(const Driver& driver, Parameters& parameters);
uint8_t GetRcvMode(const Driver& driver, uint16_t handle, uint16_t& mode);
uint8_t GetStatistics(const Driver& driver, uint16_t handle, Statistics& statistics);

// The Packet Driver Specification's name of an error code ("BAD_HANDLE"), or "unknown".
const char* ErrorName(uint8_t code);
// Prints "error N (NAME)" and ends the line.
void PrintErrorLine(uint8_t code);
// Prints an address as hexadecimal bytes separated by colons.
void PrintAddress(const uint8_t* address, uint16_t length);

// A packet interrupt number as the tools take it: hexadecimal, with or without 0x, in
// FIRST_INT..LAST_INT.
bool ParseVector(const char* text, uint8_t& vector);
// A decimal number in 1..65535 with nothing behind it.
bool ParseCount(const char* text, uint16_t& value);

// The BIOS tick count at 0040:006C (18.2 a second), the ticks from `from` to `to` and those
// since `start`, across midnight.
uint32_t BiosTicks();
uint32_t TicksBetween(uint32_t from, uint32_t to);
uint32_t TicksSince(uint32_t start);

}  // namespace pkt

// The entries of pkt_call.S.
extern "C" {
// EAX = the registers, EDX = the driver's entry (segment in the upper half).
void PacketCall(pkt::Registers* regs, uint32_t entry);
// A receiver that refuses every frame (returns ES:DI = 0000:0000).
void DiscardReceiver();
}
