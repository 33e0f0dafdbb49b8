// Controller reset and MAC initialisation.
#include "hw/hw.h"

namespace hw {

// Not implemented yet: reset and initialisation fail.
uint8_t ResetController() {
  return 0xFF;
}

uint8_t StopController() {
  return 0;
}

uint8_t ConfigureController() {
  return 0;
}

uint8_t FinishControllerInit() {
  return 0;
}

uint8_t InitController() {
  return 0xFF;
}

}  // namespace hw
