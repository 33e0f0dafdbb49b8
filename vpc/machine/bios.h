// The ROM BIOS: the ROM's stubs and handlers, the BIOS data area with the keyboard buffer, and the services behind the stubs.
//
// Every service vector points at a stub `int kTrapVector; iret` in the F000 segment, so a
// program that hooks a vector and chains to the previous one reaches the service exactly as
// on a real PC; a service that returns a flag sets it in the FLAGS word of the caller's
// frame, which the stub's IRET restores. Handlers that must run as guest code (the timer
// tick with its INT 1Ch, the default handlers of the hardware lines) are real code here.
// DOS's stubs are in the ROM too; its services are the Dos part's.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vpc/machine/console.h"
#include "vpc/machine/types.h"
#include "vpc/machine/memory.h"
#include "vpc/machine/pci_bus.h"
#include "vpc/machine/rtc.h"
#include "vpc/machine/service_call.h"

namespace vpc {

// The private software interrupt of the ROM's entry stubs: `int kTrapVector` in the ROM
// segment calls the C++ service of that stub.
constexpr uint8_t kTrapVector = 0xF8;

// What a trap at a given ROM address means.
enum TrapId : uint16_t {
  kTrapNone = 0,
  kTrapReturn,       // a call of the test client has returned
  kTrapProgramEnd,   // INT 22h target of the programs the command interpreter starts
  kTrapTimerTick,    // inside the ROM's INT 8 handler: the tick count
  kTrapWaitCheck,    // INT 15h AH=86h: has the wait ended?
  kTrapCpmCall,      // PSP:0005
  kTrapService,      // + vector: the BIOS or DOS service of that software interrupt
  kTrapHost = 0x1000,  // + index: a host routine
};

class Bios {
 public:
  // Where things are in the ROM segment.
  struct RomLayout {
    std::array<uint16_t, 256> service{};  // each service vector's stub
    std::array<uint16_t, 256> retry{};    // its `sti; hlt; jmp stub`: wait, then ask again
    uint16_t iret = 0;           // a lone IRET
    uint16_t client_return = 0;  // where a call of the test client returns to
    uint16_t program_end = 0;    // INT 22h of the programs the command interpreter starts
    uint16_t cpm = 0;            // PSP:0005's target
    uint16_t idle = 0;           // `sti; hlt` for ever
    uint16_t wait_loop = 0;      // INT 15h AH=86h with interrupts enabled
    uint16_t host = 0;           // the first host routine's stub (3 bytes each)
    uint16_t dbcs_table = 0;     // DOS's lead-byte table (63h): empty
    uint16_t case_map = 0;       // the country's case map routine: a RETF
  };
  static constexpr int kHostRoutines = 512;

  Bios(GuestMemory& memory, Console& console, Clock& clock, PciBus& pci, Rtc& rtc, const MachineConfig& config,
       ServiceHost& host);

  // POST: the ROM and the vector table, then the BIOS data area and the clock.
  void build_rom();
  void init_data();
  const RomLayout& rom() const { return rom_; }
  TrapId trap_at(uint32_t eip) const { return TrapId(trap_at_[eip & 0xFFFF]); }

  // The services of the BIOS's vectors (those that are not DOS's).
  ServiceResult service(ServiceCall& call);
  void timer_tick();                     // inside the ROM's INT 8: the tick count
  bool wait_check(ServiceCall& call);    // INT 15h AH=86h: has the wait ended?
  // True while halted in the loop of an INT 15h wait whose time is up.
  bool wait_over(const Registers& r) const;

  // The screen and the keyboard, which DOS uses too.
  void console_write(ConsoleSource source, std::string_view text);
  bool key_available() const;
  uint16_t take_key();
  void press_key(uint16_t key);
  void type_at(VirtualTime at, std::vector<uint16_t> keys);
  // Whether the queued keys hold a line end within their first MAX keys (or MAX keys).
  bool line_queued(size_t max) const;
  int keys_pending() const { return keys_pending_; }
  // A read that must wait for a key: the call is made again after the next interrupt when keys
  // will be typed later; otherwise the wait would never end, which is reported.
  ServiceResult wait_for_key(const ServiceCall& call, const std::string& function);

  PciBiosFaults& pci_faults() { return pci_faults_; }
  const std::vector<VdsLock>& vds_locks() const { return vds_locks_; }
  std::function<void()> on_pci_bios_call;  // the measurement counts them

 private:
  ServiceResult video(ServiceCall& call);            // INT 10h
  ServiceResult wait_services(ServiceCall& call);    // INT 15h
  ServiceResult keyboard(ServiceCall& call);         // INT 16h
  ServiceResult time_and_pci(ServiceCall& call);     // INT 1Ah
  ServiceResult pci_bios(ServiceCall& call);
  const PciBiosFault* injected_fault(const Registers& r);
  uint8_t pci_function(ServiceCall& call, bool faulted, unsigned* size);
  void clobber(ServiceCall& call, unsigned size);
  ServiceResult vds(ServiceCall& call);              // INT 4Bh
  void sync_cursor();
  uint16_t peek_key() const;
  void refill_key_buffer();
  void set_flag(const ServiceCall& call, uint32_t flag, bool on) { SetFrameFlag(memory_, call, flag, on); }
  void unsupported(const ServiceCall& call, const std::string& what) { ReportUnsupported(memory_, host_, call, what); }

  GuestMemory& memory_;
  Console& console_;
  Clock& clock_;
  PciBus& pci_;
  Rtc& rtc_;
  const MachineConfig& config_;
  ServiceHost& host_;

  RomLayout rom_;
  std::vector<uint16_t> trap_at_ = std::vector<uint16_t>(0x10000, kTrapNone);  // ROM offset after a trap -> TrapId
  std::deque<uint16_t> key_overflow_;
  int keys_pending_ = 0;                   // key events of type_at() still to come
  std::map<uint32_t, VirtualTime> waits_;  // INT 15h waits by their frame address
  PciBiosFaults pci_faults_;
  uint64_t pci_calls_ = 0;
  std::vector<VdsLock> vds_locks_;
};

}  // namespace vpc
