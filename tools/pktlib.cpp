// The client side of the Packet Driver Specification: discovery, calls, names and parsing.
#include "pktlib.h"

#include "rt/cpu.h"
#include "rt/runtime.h"

namespace pkt {
namespace {

using api::SIGNATURE;
using api::SIGNATURE_OFFSET;

// The tick count and the midnight roll-over of the BIOS data area.
constexpr FarPtr TICK_COUNT = {0x006C, 0x0040};
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;

// Indexed by the error code itself, so the order of the names must follow the codes.
const char* const ERROR_NAMES[LAST_ERROR + 1] = {
    "none",          "BAD_HANDLE", "NO_CLASS",  "NO_TYPE",   "NO_NUMBER",   "BAD_TYPE",
    "NO_MULTICAST",  "CANT_TERMINATE", "BAD_MODE", "NO_SPACE", "TYPE_INUSE", "BAD_COMMAND",
    "CANT_SEND",     "CANT_SET",   "BAD_ADDRESS", "CANT_RESET",
};

// Keeps the low 16 bits. For a data buffer, RegistersFor supplies the matching segment in DS and
// ES, so the buffer must be reachable through that segment.
uint16_t NearOffset(const volatile void* object) {
  return uint16_t(uintptr_t(object));
}

// A null vector is turned down before anything is read through it.
bool HasSignature(FarPtr entry) {
  return !IsNull(entry) &&
         FarCompare(FarAdvance(entry, SIGNATURE_OFFSET), NearToFar(SIGNATURE), sizeof SIGNATURE) == 0;
}

// The real-mode interrupt table starts at 0000:0000 with four bytes a vector, so 0x60 is read from
// offset 0x180.
FarPtr VectorOf(uint8_t vector) {
  return FarReadFarPtr(MakeFarPtr(0, uint16_t(vector * 4)));
}

// A call's registers: the function in AH, AL and BX as given (BX is the handle of the calls
// that take one), DS and ES this program's segment for the buffers.
Registers RegistersFor(Function function, uint16_t bx, uint8_t al = 0) {
  // Zeroes the registers that the caller does not set, so no stray values reach the driver.
  Registers regs{};
  regs.eax = CallAx(function, al);
  regs.ebx = bx;
  regs.ds = regs.es = DataSegment();
  return regs;
}

// One call, made as a software interrupt would make it; 0 or the error code in DH.
uint8_t Call(const Driver& driver, Registers& regs) {
  // Packs the entry with its segment in the upper half: 1234:0100 becomes 0x12340100.
  PacketCall(&regs, uint32_t(driver.entry.segment) << 16 | driver.entry.offset);
  // DH means an error only when carry is set; otherwise it belongs to the call's results, as in
  // GetDriverInfo, which takes DX as the type.
  return (regs.flags & FLAGS_CARRY) ? uint8_t(regs.edx >> 8) : 0;
}

}  // namespace

// A nonzero `vector` narrows the loop to that one interrupt, and its range is not checked here.
// `driver` is left alone when nothing is found.
bool FindDriver(uint8_t vector, Driver& driver) {
  uint8_t first = vector ? vector : FIRST_INT, last = vector ? vector : LAST_INT;
  for (unsigned n = first; n <= last; ++n) {
    FarPtr entry = VectorOf(uint8_t(n));
    if (HasSignature(entry)) {
      driver = Driver{uint8_t(n), entry};
      return true;
    }
  }
  return false;
}

bool FindDriverOrReport(const char* tool, uint8_t vector, Driver& driver) {
  if (FindDriver(vector, driver))
    return true;
  if (vector)
    printf("%s: no packet driver at interrupt 0x%02X\n", tool, vector);
  else
    printf("%s: no packet driver found at interrupts 0x%02X to 0x%02X\n", tool, FIRST_INT, LAST_INT);
  return false;
}

uint8_t GetDriverInfo(const Driver& driver, DriverInfo& info) {
  // AL = 0xFF asks a driver of revision 1.09 or later for its functionality level.
  Registers regs = RegistersFor(Function::DRIVER_INFO, 0, 0xFF);
  if (uint8_t error = Call(driver, regs))
    return error;
  info.version = uint16_t(regs.ebx);
  info.if_class = uint8_t(regs.ecx >> 8);
  info.if_number = uint8_t(regs.ecx);
  info.if_type = uint16_t(regs.edx);
  info.functionality = uint8_t(regs.eax);
  // DS now holds what the driver returned, not this program's segment, so the name has to be read
  // through a far pointer.
  FarPtr name = MakeFarPtr(regs.ds, uint16_t(regs.esi));
  unsigned i = 0;
  // Copies at most 15 characters, which leaves room for the terminating zero; a longer name is
  // cut.
  for (; i < sizeof info.name - 1; ++i) {
    char c = char(FarRead8(FarAdvance(name, uint16_t(i))));
    if (c == 0)
      break;
    // Bytes outside printable ASCII become '?', so the name cannot upset the screen, whether
    // `char` is signed or not.
    info.name[i] = (c < ' ' || c > '~') ? '?' : c;
  }
  info.name[i] = 0;
  return 0;
}

uint8_t AccessType(const Driver& driver, uint8_t if_class, const void* type, uint16_t type_len,
                   void (*receiver)(), uint16_t& handle) {
  // The class travels in AL and the interface type in BX, the place where other calls carry a
  // handle.
  Registers regs = RegistersFor(Function::ACCESS_TYPE, IF_TYPE_ANY, if_class);
  regs.edx = IF_NUMBER_ANY;
  regs.esi = NearOffset(type);
  regs.ecx = type_len;
  regs.edi = NearOffset(reinterpret_cast<const void*>(receiver));
  if (uint8_t error = Call(driver, regs))
    return error;
  // The caller's handle changes only on success; it is the value that ReleaseType and the other
  // handle calls expect.
  handle = uint16_t(regs.eax);
  return 0;
}

uint8_t ReleaseType(const Driver& driver, uint16_t handle) {
  Registers regs = RegistersFor(Function::RELEASE_TYPE, handle);
  return Call(driver, regs);
}

uint8_t SendPkt(const Driver& driver, const void* frame, uint16_t length) {
  // BX is 0 because sending takes no handle.
  Registers regs = RegistersFor(Function::SEND_PKT, 0);
  regs.esi = NearOffset(frame);
  regs.ecx = length;
  return Call(driver, regs);
}

uint8_t GetAddress(const Driver& driver, uint16_t handle, uint8_t* address, uint16_t& length) {
  Registers regs = RegistersFor(Function::GET_ADDRESS, handle);
  regs.edi = NearOffset(address);
  // CX carries the buffer's size in and the address's length out. With a 6-byte buffer, a reported
  // 4 gives 4, while a reported 16 leaves 6.
  regs.ecx = length;
  if (uint8_t error = Call(driver, regs))
    return error;
  // Never more than the buffer holds, whatever length the driver reports.
  if (uint16_t(regs.ecx) < length)
    length = uint16_t(regs.ecx);
  return 0;
}

uint8_t GetParameters(const Driver& driver, Parameters& parameters) {
  Registers regs = RegistersFor(Function::GET_PARAMETERS, 0);
  if (uint8_t error = Call(driver, regs))
    return error;
  // The block lies in the driver's memory at the returned ES:DI, so it is copied into the caller's
  // record.
  FarCopy(NearToFar(&parameters), MakeFarPtr(regs.es, uint16_t(regs.edi)), sizeof parameters);
  return 0;
}

uint8_t GetRcvMode(const Driver& driver, uint16_t handle, uint16_t& mode) {
  Registers regs = RegistersFor(Function::GET_RCV_MODE, handle);
  uint8_t error = Call(driver, regs);
  if (!error)
    mode = uint16_t(regs.eax);
  return error;
}

uint8_t GetStatistics(const Driver& driver, uint16_t handle, Statistics& statistics) {
  Registers regs = RegistersFor(Function::GET_STATISTICS, handle);
  uint8_t error = Call(driver, regs);
  // Statistics come back at DS:SI, unlike the parameters, which come at ES:DI.
  if (!error)
    FarCopy(NearToFar(&statistics), MakeFarPtr(regs.ds, uint16_t(regs.esi)), sizeof statistics);
  return error;
}

const char* ErrorName(uint8_t code) {
  return code <= LAST_ERROR ? ERROR_NAMES[code] : "unknown";
}

void PrintErrorLine(uint8_t code) {
  printf("error %u (%s)\n", code, ErrorName(code));
}

void PrintAddress(const uint8_t* address, uint16_t length) {
  // The colon is printed ahead of each byte but the first, so a length of 0 prints nothing.
  for (uint16_t i = 0; i < length; ++i)
    printf(i ? ":%02X" : "%02X", address[i]);
}

bool ParseVector(const char* text, uint8_t& vector) {
  char* end;
  long value = strtol(text, &end, 16);
  // The range is tested on the `long`, before narrowing; otherwise 160 hexadecimal would turn into
  // 0x60. `end == text` catches text without digits.
  if (end == text || *end != 0 || value < FIRST_INT || value > LAST_INT)
    return false;
  vector = uint8_t(value);
  return true;
}

bool ParseCount(const char* text, uint16_t& value) {
  if (*text < '0' || *text > '9')  // strtol would take blanks and a sign
    return false;
  char* end;
  long number = strtol(text, &end, 10);
  // Checked before the cast, or 70000 would be taken as 4464.
  if (*end != 0 || number < 1 || number > 0xFFFF)
    return false;
  value = uint16_t(number);
  return true;
}

uint32_t BiosTicks() {
  return FarRead32(TICK_COUNT);
}

uint32_t TicksBetween(uint32_t from, uint32_t to) {
  // A smaller `to` means that the count restarted at midnight: from 0x1800A0 to 0x10 is 0x20
  // ticks. Only one midnight can be told, so the span must be shorter than a day.
  return to >= from ? to - from : to + TICKS_PER_DAY - from;
}

uint32_t TicksSince(uint32_t start) {
  return TicksBetween(start, BiosTicks());
}

}  // namespace pkt
