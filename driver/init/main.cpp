// Program start-up: the main sequence and the residency rule.
#include "api/api.h"
#include "console/console.h"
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

void Say(const char* text) {
  console::BiosPutString(NearToFar(text));
}

// The resource lines as printf would write them to standard output ("\n" as "\r\n", lower-case
// hexadecimal; the line is at most 15, one digit), filled in where they lie: printf's frames on
// top of the bring-up's would make start-up the deepest user of a block of the stack.
char resources_text[] = "Interrupt number is 0x?\r\nMy Ethernet address is ??:??:??:??:??:??\r\n";
constexpr uint16_t RESOURCES_IRQ_DIGIT = 22;
constexpr uint16_t RESOURCES_ADDRESS = 48;
constexpr uint16_t STANDARD_OUTPUT = 1;

char HexDigit(uint8_t value) {
  return "0123456789abcdef"[value & 0x0F];
}

void PrintResources() {
  resources_text[RESOURCES_IRQ_DIGIT] = HexDigit(driver_state.irq);
  for (uint16_t i = 0; i < api::ADDR_LEN; ++i) {
    resources_text[RESOURCES_ADDRESS + 3 * i] = HexDigit(driver_state.station_addr[i] >> 4);
    resources_text[RESOURCES_ADDRESS + 3 * i + 1] = HexDigit(driver_state.station_addr[i]);
  }
  dos::Write(STANDARD_OUTPUT, resources_text, sizeof resources_text - 1);
}

// The bring-up's reports at start-up: the line and the address on standard output, the rest
// through the BIOS, the link wait's dots through DOS.
void PrintBringUpNote(phy::BringUpNote note) {
  using phy::BringUpNote;
  switch (note) {
    case BringUpNote::PHY_FAILED:
      Say("Init GPHY error!\r\n");
      break;
    case BringUpNote::RESOURCES_FAILED:
      Say("Fail to GetHwRes\r\n");
      break;
    case BringUpNote::RESOURCES:
      PrintResources();
      break;
    case BringUpNote::LINK_WAIT:
      Say("Checking link status.\r\n");
      break;
    case BringUpNote::LINK_TRY_FAILED:
      dos::DirectConsoleOutput('.');
      break;
    case BringUpNote::LINK_WAIT_END:
      Say("\r\n");
      if (!driver_state.link_up)
        Say("Please check the cable linkage!\r\n");
      break;
  }
}

}  // namespace

// The end of what stays resident: the top of the private stack (driver/q7.ld).
extern "C" char __resident_end[];

// Runs on the private stack from its top (crt0), so that the frame of this routine is the last
// resident thing: everything of start-up below it is stack the resident driver uses again,
// everything above it (the transient code and data, argv among them) goes back to DOS.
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
  // Here rather than in SetupDriver, whose frame would lie under these calls' PHY accesses:
  // the deepest use of the stack at start-up.
  hw::PciWriteWord(hw::CFG_44, 0);
  phy::PhyLeavePowerSave();

  driver_state.in_startup = 1;
  phy::bring_up_listener = PrintBringUpNote;
  if (!(driver_state.flags & api::FLAG_DELAYED_INIT))
    r = phy::InitBoard();
  phy::bring_up_listener = nullptr;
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
  dos::KeepResident(0, ResidentParagraphs(uint16_t(uintptr_t(__resident_end) - 1)));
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
  return 0;
}

uint16_t ResidentParagraphs(uint16_t offset) {
  uint32_t end = uint32_t(DataSegment()) * 16 + offset;
  uint32_t start = uint32_t(ProgramSegment()) * 16;
  return uint16_t((end - start) / 16 + 1);
}

}  // namespace init
