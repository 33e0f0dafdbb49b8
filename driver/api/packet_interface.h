// What the Packet Driver Specification fixes for every driver and client alike: the entry's
// signature, the interface classes, receive modes and error codes, and the records that
// get_statistics and get_parameters return. The driver and the DOS tools both use these; the
// tools use nothing else of the driver, so they work over any packet driver.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace api {

// Behind the entry's 3-byte near jump (api/entry.S).
constexpr uint16_t SIGNATURE_OFFSET = 3;
constexpr char SIGNATURE[8] = {'P', 'K', 'T', ' ', 'D', 'R', 'V', 'R'};

// Function numbers (AH) of the Packet Driver Specification that the driver serves; every other
// number is answered with BAD_COMMAND.
enum class Function : uint8_t {
  DRIVER_INFO = 1,
  ACCESS_TYPE = 2,
  RELEASE_TYPE = 3,
  SEND_PKT = 4,
  TERMINATE = 5,
  GET_ADDRESS = 6,
  RESET_INTERFACE = 7,
  GET_PARAMETERS = 10,
  AS_SEND_PKT = 11,
  SET_RCV_MODE = 20,
  GET_RCV_MODE = 21,
  SET_MULTICAST_LIST = 22,
  GET_MULTICAST_LIST = 23,
  GET_STATISTICS = 24,
  SET_ADDRESS = 25,
};

// AX for a call: the function number in AH, and AL (driver_info's 0xFF, access_type's class).
constexpr uint16_t CallAx(Function function, uint8_t al = 0) {
  return uint16_t(uint8_t(function) << 8 | al);
}

// Interface classes and type of the Packet Driver Specification.
constexpr uint8_t CLASS_ETHERNET_II = 1;
constexpr uint8_t CLASS_IEEE_802_3 = 11;
constexpr uint16_t IF_TYPE_ANY = 0xFFFF;
constexpr uint8_t IF_NUMBER_ANY = 0;

// Receive modes (set_rcv_mode).
constexpr uint16_t RCV_MODE_OFF = 1;
constexpr uint16_t RCV_MODE_DIRECT = 2;
constexpr uint16_t RCV_MODE_BROADCAST = 3;
constexpr uint16_t RCV_MODE_MULTICAST = 4;
constexpr uint16_t RCV_MODE_ALL_MULTICAST = 5;
constexpr uint16_t RCV_MODE_PROMISCUOUS = 6;

// Error codes of the Packet Driver Specification, as the result byte of an operation.
enum class ErrorCode : uint8_t {
  SUCCESS = 0,
  BAD_HANDLE = 1,
  NO_CLASS = 2,
  NO_TYPE = 3,
  NO_NUMBER = 4,
  BAD_TYPE = 5,
  NO_MULTICAST = 6,
  CANT_TERMINATE = 7,
  BAD_MODE = 8,
  NO_SPACE = 9,
  TYPE_INUSE = 10,
  BAD_COMMAND = 11,
  CANT_SEND = 12,
  CANT_SET = 13,
  BAD_ADDRESS = 14,
  CANT_RESET = 15,
};

// The statistics block returned by get_statistics. Counters wrap and are never reset.
struct Statistics {
  uint32_t packets_in;
  uint32_t packets_out;
  uint32_t bytes_in;     // frame check sequence excluded
  uint32_t bytes_out;
  uint32_t errors_in;
  uint32_t errors_out;
  uint32_t packets_lost;
};
static_assert(sizeof(Statistics) == 28);
static_assert(offsetof(Statistics, packets_out) == 4 && offsetof(Statistics, bytes_in) == 8 &&
              offsetof(Statistics, bytes_out) == 12 && offsetof(Statistics, errors_in) == 16 &&
              offsetof(Statistics, errors_out) == 20 && offsetof(Statistics, packets_lost) == 24);

// The parameter block returned by get_parameters.
struct ParamBlock {
  uint8_t major_rev;
  uint8_t minor_rev;
  uint8_t length;
  uint8_t addr_len;
  uint16_t mtu;
  uint16_t multicast_aval;
  uint16_t rcv_bufs;
  uint16_t xmt_bufs;
  uint16_t int_num;
};
static_assert(sizeof(ParamBlock) == 14);
static_assert(offsetof(ParamBlock, addr_len) == 3 && offsetof(ParamBlock, mtu) == 4 &&
              offsetof(ParamBlock, multicast_aval) == 6 && offsetof(ParamBlock, rcv_bufs) == 8 &&
              offsetof(ParamBlock, xmt_bufs) == 10 && offsetof(ParamBlock, int_num) == 12);

}  // namespace api
