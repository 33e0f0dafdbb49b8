// How the firmware's and DOS's services are called: the registers at the trap, the IRET frame, and what they may ask of the machine.
#pragma once

#include <cstdint>
#include <string>

#include "vpc/machine/types.h"
#include "vpc/machine/memory.h"

namespace vpc {

// A BIOS or DOS service call seen from C++: the registers at the trap and the IRET frame on
// the caller's stack.
struct ServiceCall {
  uint8_t vector = 0;
  Registers r;
  Registers entry;     // as they were at the trap
  uint16_t frame_ss = 0, frame_sp = 0;  // the frame (IP, CS, FLAGS) on the caller's stack
  uint16_t frame_ip = 0, frame_cs = 0;
  uint32_t frame_at(int k) const { return uint32_t{frame_ss} * 16 + uint16_t(frame_sp + k); }
};

enum class ServiceResult : uint8_t {
  Return,  // on to the stub's IRET
  Retry,   // wait with interrupts enabled (`sti; hlt`), then call the service again
  Stopped, // the service ended the run (the program ended, a fault, ...)
};

enum class StopReason : uint8_t { None, Return, ProgramExit, HostRoutine, TimeJump, Fault, Runaway };

// What the services need of the machine around them.
class ServiceHost {
 public:
  virtual void report(ReportKind kind, std::string text) = 0;
  virtual void request_stop(StopReason reason) = 0;
  // Ends the run and lets virtual time jump to AT (a wait with interrupts disabled).
  virtual void jump_time(VirtualTime at) = 0;
  virtual void wake() = 0;  // the processor leaves HLT
  // A service replaced the caller's registers (FLAGS among them) with another context's.
  virtual void registers_replaced() = 0;

 protected:
  ~ServiceHost() = default;
};

// The flags the caller gets back: the FLAGS word of the frame, which the stub's IRET restores.
void SetFrameFlag(GuestMemory& memory, const ServiceCall& call, uint32_t flag, bool on);
// "INT 21h AH=3Dh": a function as reports name it.
std::string FunctionName(uint8_t vector, const char* reg, unsigned value, int digits);
std::string Where(uint16_t cs, uint32_t ip);  // "1234:0567"
// Reports a function the machine lacks, naming the INT instruction that called it.
void ReportUnsupported(const GuestMemory& memory, ServiceHost& host, const ServiceCall& call, const std::string& what);

}  // namespace vpc
