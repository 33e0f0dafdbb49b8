// Finding the controller on the PCI bus.
#include "init/init.h"

namespace init {

// Not implemented yet: the controller is never found.
uint8_t FindController() {
  return 0xFF;
}

}  // namespace init
