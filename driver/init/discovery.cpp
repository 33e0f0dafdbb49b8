// Finding the controller on the PCI bus.
#include "api/driver_state.h"
#include "init/init.h"
#include "rt/services.h"

namespace init {
namespace {

using api::driver_state;

constexpr uint16_t PCI_INSTALLATION_CHECK = 0xB101;
constexpr uint16_t PCI_FIND_DEVICE = 0xB102;
constexpr uint16_t LAST_DEVICE_INDEX = 255;
constexpr uint8_t ANY_SLOT = 0xFF;

// B101h: true when the PCI BIOS answers (carry clear). It returns EDX, EDI and more: all
// of them are treated as clobbered.
bool PciBiosPresent() {
  uint16_t ax = PCI_INSTALLATION_CHECK;
  uint8_t failed;
  asm volatile(RT_CALL_SAVE
               "int $0x1a\n\t"
               RT_CALL_RESTORE
               : "+a"(ax), "=@ccc"(failed) : : "ecx", "edx", "memory");
  return !failed;
}

// B102h: the index-th controller with our identifiers. Returns AH (0 = found) and the
// location from BX.
uint8_t FindDevice(uint16_t index, uint16_t& location) {
  uint16_t ax = PCI_FIND_DEVICE, cx = Q7_PCI_DEVICE_ID, dx = Q7_PCI_VENDOR_ID;
  asm volatile(RT_CALL_SAVE
               "int $0x1a\n\t"
               "movw %%bx, %%cx\n\t"
               RT_CALL_RESTORE
               : "+a"(ax), "+c"(cx), "+d"(dx) : "S"(index) : "memory", "cc");
  location = cx;
  return uint8_t(ax >> 8);
}

}  // namespace

uint8_t FindController() {
  printf("Finding Q7 ...\n");
  if (!PciBiosPresent()) {
    printf("ERROR: PCI BIOS does not exist!\n");
    return 0xFF;
  }
  uint8_t slot = driver_state.pci_slot;
  for (uint16_t index = 0; index <= LAST_DEVICE_INDEX; ++index) {
    uint16_t location;
    if (FindDevice(index, location) != 0)
      break;
    // The slot number names a bus; device and function play no part in the choice.
    if (slot == ANY_SLOT || location >> 8 == slot) {
      driver_state.pci_location = location;
      printf("Found Q7 on slot 0x%04x\n", location);
      return 0;
    }
  }
  printf("ERROR: Q7 not found on slot 0x%02x\n", slot);
  return 0xFF;
}

}  // namespace init
