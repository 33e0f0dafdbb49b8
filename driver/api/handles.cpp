// Handle table and packet-type registration.
#include "api/api.h"

namespace api {

// Not implemented yet: every registration is refused.
ErrorCode access_type(uint8_t, uint16_t, uint8_t, FarPtr, uint16_t, FarPtr) {
  return ErrorCode::BAD_COMMAND;
}

ErrorCode release_type(uint16_t) {
  return ErrorCode::BAD_COMMAND;
}

uint16_t IsHandleInUse(uint16_t) {
  return 0;
}

uint16_t CountHandles() {
  return 0;
}

uint8_t UpdateReceiveMode() {
  return 0;
}

}  // namespace api
