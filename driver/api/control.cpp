// Interface control operations: station address, receive modes, multicast list, reset,
// terminate and the asynchronous send.
#include "api/api.h"

namespace api {

// Not implemented yet: every operation answers BAD_COMMAND.
ErrorCode get_address(uint16_t, FarPtr, uint16_t) {
  return ErrorCode::BAD_COMMAND;
}

ErrorCode set_address(FarPtr, uint16_t) {
  return ErrorCode::BAD_COMMAND;
}

ErrorCode reset_interface(uint16_t) {
  return ErrorCode::BAD_COMMAND;
}

ErrorCode set_rcv_mode(uint16_t, uint16_t) {
  return ErrorCode::BAD_COMMAND;
}

ErrorCode get_rcv_mode(uint16_t) {
  return ErrorCode::BAD_COMMAND;
}

ErrorCode set_multicast_list(FarPtr, uint16_t) {
  return ErrorCode::BAD_COMMAND;
}

ErrorCode terminate(uint16_t) {
  return ErrorCode::BAD_COMMAND;
}

ErrorCode as_send_pkt(FarPtr, uint16_t, FarPtr) {
  return ErrorCode::BAD_COMMAND;
}

}  // namespace api
