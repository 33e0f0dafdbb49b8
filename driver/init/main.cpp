// Program start-up: the main sequence and the residency rule.
#include "api/api.h"
#include "hw/hw.h"
#include "hw/platform.h"
#include "init/init.h"
#include "phy/phy.h"
#include "rt/cpu.h"
#include "rt/services.h"

namespace init {
namespace {

using api::driver_state;

constexpr uint16_t PSP_ENVIRONMENT = 0x2C;
constexpr uint8_t EXIT_USAGE = 1;
constexpr uint8_t EXIT_FAILURE_CODE = 255;

constexpr unsigned VERSION[4] = {1, 2, 613, 10};

}  // namespace

// Runs on the private stack from its top (crt0), so that the frame of this routine, with the
// argument area above it, is the last resident thing: everything of start-up below it is
// stack the resident driver uses again, everything above it (the transient code and data,
// argv among them) goes back to DOS.
extern "C" int DriverMain(int argc, char** argv) {
  hw::SaveDataSegments();
  FarFill(NearToFar(driver_state.handle_table), 0, sizeof driver_state.handle_table);
  if (argc < 2) {
    PrintUsage();
    return EXIT_USAGE;
  }
  uint8_t r = SetupDriver(argc, argv);
  if (r != 0)
    return r;

  driver_state.in_startup = 1;
  if (!(driver_state.flags & api::FLAG_DELAYED_INIT))
    r = phy::InitBoard();
  driver_state.in_startup = 0;
  if (r != 0) {
    hw::UnlockDmaRegion();  // InitBoard has said why and hooked nothing
    return r;
  }

  DisableInterrupts();
  dos::SetVector(driver_state.pkt_int_no, MakeFarPtr(CodeSegment(), uint16_t(uintptr_t(&ApiEntry))));
  EnableInterrupts();

  // Nothing uses the environment once resident; the PSP keeps its (stale) segment number.
  dos::FreeMemory(FarRead16(NearToFar(reinterpret_cast<void*>(PSP_ENVIRONMENT))));
  dos::KeepResident(0, ResidentParagraphs(uint16_t(uintptr_t(&argv))));
}

uint8_t SetupDriver(int argc, char** argv) {
  printf("Packet driver for Brenlow Q7 Fast Ethernet Controller, ver%d.%d.%d.%d\n", VERSION[0],
         VERSION[1], VERSION[2], VERSION[3]);
  printf("Packet Driver Specification 1.09 interface; remove it with: %s -u <int_no>\n",
         driver_state.driver_name);
  if (uint8_t r = ParseOptions(argc, argv))
    return r;
  if (driver_state.flags & api::FLAG_UNINSTALL) {
    UninstallDriver(driver_state.pkt_int_no);
    return EXIT_FAILURE_CODE;
  }
  if (hw::LockDmaRegion() != 0) {
    hw::UnlockDmaRegion();
    return EXIT_FAILURE_CODE;
  }
  hw::PlaceRings();
  if (uint8_t r = FindController()) {
    hw::UnlockDmaRegion();
    return r;
  }
  if (uint8_t r = CheckPacketIntNo(driver_state.pkt_int_no)) {
    hw::UnlockDmaRegion();
    return r;
  }
  // Before anything touches the controller: another copy's board would be set up again under it.
  if (uint8_t r = CheckControllerFree(driver_state.pci_location)) {
    hw::UnlockDmaRegion();
    return r;
  }
  resident_mark.pci_location = driver_state.pci_location;
  hw::PciWriteWord(hw::CFG_44, 0);
  phy::PhyLeavePowerSave();
  return 0;
}

uint16_t ResidentParagraphs(uint16_t offset) {
  uint32_t end = uint32_t(DataSegment()) * 16 + offset;
  uint32_t start = uint32_t(ProgramSegment()) * 16;
  return uint16_t((end - start) / 16 + 1);
}

}  // namespace init
