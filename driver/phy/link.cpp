// The link check with its speed and duplex report.
#include "phy/phy.h"

#include "api/driver_state.h"
#include "hw/hw.h"
#include "hw/platform.h"

namespace phy {
namespace {

constexpr uint8_t FAILED = 0xFF;

// The link counts as down: tell the PHY, and fail.
uint8_t LinkDown() {
  WriteDebugRegister(DEBUG_18, DEBUG_18_LINK_DOWN);
  return FAILED;
}

}  // namespace

uint8_t CheckLink(uint16_t tries) {
  api::DriverState& state = api::driver_state;
  state.link_up = 0;
  uint16_t value;
  MdioRead(PHY_INT_STATUS, &value);  // clears the PHY's pending event
  hw::WriteReg32(hw::REG_INT_STATUS, hw::INT_PHY_EVENT);

  // The link bit latches low: the second read shows the state now.
  uint16_t status;
  if (MdioRead(PHY_STATUS, &status) != 0 || MdioRead(PHY_STATUS, &status) != 0)
    return FAILED;
  for (uint32_t wait = 2 * uint32_t(tries); !(status & STATUS_LINK_UP) && wait > 0; --wait) {
    hw::DelayMs(LINK_POLL_MS);
    if (MdioRead(PHY_STATUS, &status) != 0)
      return FAILED;
  }
  if (!(status & STATUS_LINK_UP))
    return LinkDown();

  if (MdioRead(PHY_1000T_STATUS, &value) != 0)
    return FAILED;
  if ((value & IDLE_ERROR_COUNT) == IDLE_ERROR_COUNT) {
    // Too many idle errors: negotiate again. The link is not up yet, but this is no failure.
    WriteDebugRegister(DEBUG_18, DEBUG_18_LINK_DOWN);
    MdioWrite(PHY_CONTROL, CONTROL_RENEGOTIATE);
    return 0;
  }

  if (MdioRead(PHY_SPECIFIC_STATUS, &value) != 0)
    return FAILED;
  if (!(value & SPECIFIC_RESOLVED))
    return LinkDown();
  uint8_t speed;
  switch (value & SPECIFIC_SPEED_MASK) {
    case SPECIFIC_SPEED_1000:
      StartupMessage("Link Speed: 1000Mbps,");
      speed = LINK_1000;
      break;
    case SPECIFIC_SPEED_100:
      StartupMessage("Link Speed: 100Mbps,");
      speed = LINK_100;
      WriteDebugRegister(DEBUG_18, DEBUG_18_LINK_100);
      break;
    case SPECIFIC_SPEED_10:
      StartupMessage("Link Speed: 10Mbps,");
      speed = LINK_10;
      break;
    default:
      return FAILED;  // no valid speed
  }
  uint8_t duplex;
  if (value & SPECIFIC_FULL_DUPLEX) {
    StartupMessage(" Full Duplex\r\n");
    duplex = LINK_FULL_DUPLEX;
  } else {
    StartupMessage(" Half Duplex\r\n");
    duplex = LINK_HALF_DUPLEX;
  }
  state.link_state = uint8_t(duplex | speed);
  state.link_up = 1;
  return 0;
}

}  // namespace phy
