// Program start-up: the main sequence and the residency rule.
//
// For now the sequence only hooks the packet interrupt and stays resident; the controller
// search and bring-up take their places in it as they are built.
#include "api/api.h"
#include "hw/platform.h"
#include "init/init.h"
#include "rt/cpu.h"
#include "rt/services.h"

namespace init {
namespace {

constexpr uint16_t PSP_ENVIRONMENT = 0x2C;
constexpr uint8_t EXIT_FAILURE_CODE = 255;

}  // namespace

extern "C" int DriverMain(int argc, char** argv) {
  using api::driver_state;
  hw::SaveDataSegments();
  FarFill(NearToFar(driver_state.handle_table), 0, sizeof driver_state.handle_table);
  if (argc < 2) {
    PrintUsage();
    return EXIT_FAILURE_CODE;
  }
  driver_state.pkt_int_no = uint8_t(strtol(argv[1], nullptr, 16));

  DisableInterrupts();
  dos::SetVector(driver_state.pkt_int_no, MakeFarPtr(CodeSegment(), uint16_t(uintptr_t(&ApiEntry))));
  EnableInterrupts();

  // Nothing uses the environment once resident; the PSP keeps its (stale) segment number.
  dos::FreeMemory(FarRead16(NearToFar(reinterpret_cast<void*>(PSP_ENVIRONMENT))));
  // argv lies in crt0's argument area at the top of the private stack: everything up to it
  // stays, the transient part above it goes back to DOS.
  dos::KeepResident(0, ResidentParagraphs(uint16_t(uintptr_t(&argv))));
}

uint8_t SetupDriver(int, char**) {
  return 0;
}

uint16_t ResidentParagraphs(uint16_t offset) {
  uint32_t end = uint32_t(DataSegment()) * 16 + offset;
  uint32_t start = uint32_t(ProgramSegment()) * 16;
  return uint16_t((end - start) / 16 + 1);
}

}  // namespace init
