// The transmit path: queueing frames in the transmit data area and reclaiming them.
#include "hw/hw.h"

namespace hw {

// Not implemented yet: nothing is sent.
api::ErrorCode SendPacket(FarPtr, uint16_t) {
  return api::ErrorCode::CANT_SEND;
}

void ReclaimTransmits() {}

void SpinWait() {}

}  // namespace hw
