// The packet interrupt number's check, the check for a copy that drives the controller
// already, and the removal of an installed copy.
#include "api/api.h"
#include "init/init.h"
#include "rt/services.h"

// DiscardReceiver: the temporary handle's receiver. A null buffer makes the installed driver
// drop the frame, so the handle takes nothing. Far-called, far return: hence assembly.
asm(".text\n"
    ".globl DiscardReceiver\n"
    "DiscardReceiver:\n\t"
    "xorw %di, %di\n\t"
    "movw %di, %es\n\t"
    "lretw\n");

namespace init {
namespace {

using api::CallAx;
using api::ErrorCode;
using api::Function;
using api::SIGNATURE;
using api::SIGNATURE_OFFSET;

constexpr uint8_t FIRST_INT_NO = 0x60;
constexpr uint8_t LAST_INT_NO = 0x7E;

// The removal's objects: the installed entry for the far call, the temporary type and handle.
FarPtr installed_entry;
const uint8_t temporary_type[2] = {0, 0};
uint16_t temporary_handle;

// 0x67 is the EMS interrupt, 0x70-0x77 the second 8259's lines, 0x7A IPX; 0x78 and 0x79 are
// refused as well.
bool IsAllowedIntNo(uint8_t n) {
  return (n >= 0x60 && n <= 0x66) || (n >= 0x68 && n <= 0x6F) || (n >= 0x7B && n <= 0x7E);
}

struct PacketRegisters {
  uint16_t ax, bx, cx, dx, si, di;
};

// One call into the installed driver, made as a software interrupt would be (FLAGS pushed,
// interrupts off, far call; the entry returns with IRET). DS and ES are ours, so DS:SI and
// ES:DI address this program. AX, CX and DX come back. Returns 0, or DH when carry is set.
uint8_t CallInstalledDriver(PacketRegisters& r) {
  uint8_t failed;
  asm volatile(RT_CALL_SAVE
               "pushfw\n\t"
               "cli\n\t"
               "lcallw *%[entry]\n\t"
               RT_CALL_RESTORE
               : "+a"(r.ax), "+c"(r.cx), "+d"(r.dx), "=@ccc"(failed)
               : "b"(r.bx), "S"(r.si), "D"(r.di), [entry] "m"(installed_entry)
               : "memory");
  return failed ? uint8_t(r.dx >> 8) : 0;
}

uint16_t NearOffset(const void* object) {
  return uint16_t(uintptr_t(object));
}

}  // namespace

uint8_t FindInstalledDriver(uint8_t n) {
  if (!IsAllowedIntNo(n))
    return INTNO_OUT_OF_RANGE;
  FarPtr vector = dos::GetVector(n);
  if (IsNull(vector))
    return INTNO_FREE;
  return FarCompare(FarAdvance(vector, SIGNATURE_OFFSET), NearToFar(SIGNATURE), sizeof SIGNATURE) == 0
             ? INTNO_HAS_DRIVER
             : INTNO_IN_USE;
}

uint8_t CheckPacketIntNo(uint8_t n) {
  if (!IsAllowedIntNo(n)) {
    printf("\nError: <packet_intno> should be 0x60->0x66, 0x68->0x6f, or 0x7b->0x7e, "
           "0x67 is the EMS interrupt, and 0x70 through 0x77 are used by second 8259, "
           "and 0x7a is used by NetWare's IPX.\n");
    return 0xFF;
  }
  if (FindInstalledDriver(n) == INTNO_FREE) {
    printf("Packet driver software interrupt is  0x%02x\n", n);
    return 0;
  }
  printf("Error: some isr has installed at interrupt 0x%02x already.\n", n);
  for (uint8_t m = FIRST_INT_NO; m <= LAST_INT_NO; ++m) {
    if (FindInstalledDriver(m) == INTNO_FREE) {
      printf("You can install packet driver at interrupt 0x%02x\n", m);
      break;
    }
  }
  return 0xFF;
}

// A copy of q7 is found by its entry (the signature and its mark behind it) at the numbers it
// can have been installed at. The copy is not called: a copy started with -d would bring its
// board up.
uint8_t CheckControllerFree(uint16_t location) {
  for (uint8_t n = FIRST_INT_NO; n <= LAST_INT_NO; ++n) {
    if (FindInstalledDriver(n) != INTNO_HAS_DRIVER)
      continue;
    FarPtr mark = FarAdvance(dos::GetVector(n), api::RESIDENT_MARK_OFFSET);
    if (FarCompare(mark, NearToFar(api::RESIDENT_MARK_NAME), sizeof api::RESIDENT_MARK_NAME) == 0 &&
        FarRead16(FarAdvance(mark, offsetof(api::ResidentMark, pci_location))) == location) {
      printf("Error: this Q7 (slot 0x%04x) is already driven by the packet driver at interrupt "
             "0x%02x.\n",
             location, n);
      return 0xFF;
    }
  }
  return 0;
}

uint8_t UninstallDriver(uint8_t n) {
  if (n == 0) {
    printf("You must specify which Packet Driver interrupt number to uninstall!\n");
    return 0xFF;
  }
  if (FindInstalledDriver(n) != INTNO_HAS_DRIVER) {
    printf("no packet driver installed at intno 0x%x\n", n);
    return 0xFF;
  }
  uint8_t code = TerminateInstalledDriver(dos::GetVector(n));
  PrintTerminateResult(code);
  return code;
}

uint8_t TerminateInstalledDriver(FarPtr entry) {
  installed_entry = entry;
  PacketRegisters info{
      .ax = CallAx(Function::DRIVER_INFO, 0xFF), .bx = 0, .cx = 0, .dx = 0, .si = 0, .di = 0};
  if (uint8_t error = CallInstalledDriver(info))
    return error;
  // driver_info: class in CH, number in CL, type in DX.
  PacketRegisters access{.ax = CallAx(Function::ACCESS_TYPE, uint8_t(info.cx >> 8)),
                         .bx = info.dx,
                         .cx = sizeof temporary_type,
                         .dx = uint8_t(info.cx),
                         .si = NearOffset(temporary_type),
                         .di = NearOffset(reinterpret_cast<const void*>(&DiscardReceiver))};
  if (uint8_t error = CallInstalledDriver(access))
    return error;
  temporary_handle = access.ax;
  PacketRegisters end{
      .ax = CallAx(Function::TERMINATE), .bx = temporary_handle, .cx = 0, .dx = 0, .si = 0, .di = 0};
  return CallInstalledDriver(end);
}

void PrintTerminateResult(uint8_t code) {
  const char* text;
  switch (ErrorCode(code)) {
    case ErrorCode::SUCCESS:
      text = "Uninstall completed.\n";
      break;
    case ErrorCode::BAD_HANDLE:
      text = "Error: bad handle.\n";
      break;
    case ErrorCode::CANT_TERMINATE:
      text = "Busy, can't terminate packet driver.\n";
      break;
    default:
      text = "Can't terminate: unknown error.\n";
      break;
  }
  printf("%s", text);
}

}  // namespace init
