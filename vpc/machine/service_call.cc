// The helpers of the firmware's and DOS's services.
#include "vpc/machine/service_call.h"

#include <cstdio>

namespace vpc {

// Lets service handlers change the flags their caller gets back and word their reports. The flag
// change goes to the caller's stack, where FLAGS lies 4 bytes into the frame, after IP and CS.
void SetFrameFlag(GuestMemory& memory, const ServiceCall& call, uint32_t flag, bool on) {
  uint16_t flags = memory.peek16(call.frame_at(4));
  memory.poke16(call.frame_at(4), on ? uint16_t(flags | flag) : uint16_t(flags & ~flag));
}

std::string FunctionName(uint8_t vector, const char* reg, unsigned value, int digits) {
  char text[48];
  std::snprintf(text, sizeof text, "INT %02Xh %s=%0*Xh", vector, reg, digits, value);
  return text;
}

std::string Where(uint16_t cs, uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X", cs, ip & 0xFFFF);
  return text;
}

void ReportUnsupported(const GuestMemory& memory, ServiceHost& host, const ServiceCall& call, const std::string& what) {
  uint16_t ip = call.frame_ip;
  // The saved IP follows the two-byte INT (CD, vector): 0569 is reported as 0567. If those bytes
  // don't match, the return address is reported unchanged.
  if (memory.peek8(GuestMemory::Linear(call.frame_cs, uint16_t(ip - 2))) == 0xCD &&
      memory.peek8(GuestMemory::Linear(call.frame_cs, uint16_t(ip - 1))) == call.vector)
    ip = uint16_t(ip - 2);  // name the INT instruction itself
  host.report(ReportKind::Unsupported, what + " not supported, called from " + Where(call.frame_cs, ip));
}

}  // namespace vpc
