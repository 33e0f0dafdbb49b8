// Receive delivery to the handles' receivers, and the NetWare conversion.
#include "api/api.h"

namespace api {

// Not implemented yet: nothing is delivered and nothing converted.
void ReceiveFrames() {}

void CallReceiver(uint16_t, uint16_t, uint16_t, FarPtr, FarPtr) {}

void ConvertSendFrame(FarPtr, uint16_t) {}

}  // namespace api
