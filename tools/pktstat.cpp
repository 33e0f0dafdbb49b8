// pktstat: shows what a packet driver reports about itself and its interface.
#include "pktlib.h"
#include "rt/runtime.h"

namespace {

using namespace pkt;

void PrintUsage() {
  printf("usage: pktstat [int]\n"
         "Shows the packet driver at software interrupt int (hexadecimal, 60 to 80),\n"
         "or the first one found from 60 to 80: driver_info, get_parameters, the\n"
         "station address, the receive mode and the statistics.\n"
         "Exit code: 0 shown, 1 bad arguments, 2 no packet driver, 3 a call failed.\n");
}

const char* ClassName(uint8_t if_class) {
  switch (if_class) {
    case 1: return "Ethernet II";
    case 3: return "IEEE 802.5";
    case 6: return "serial line";
    case 11: return "IEEE 802.3";
    case 12: return "FDDI";
    case 16: return "PPP";
    default: return "other";
  }
}

const char* FunctionalityName(uint8_t level) {
  switch (level) {
    case 1: return "basic";
    case 2: return "basic, extended";
    case 5: return "basic, high-performance";
    case 6: return "basic, high-performance, extended";
    default: return "not defined";
  }
}

const char* ModeName(uint16_t mode) {
  static const char* const names[] = {
      "receiver off", "own address", "own address and broadcast",
      "own address, broadcast and listed multicast", "own address, broadcast and all multicast",
      "every frame"};
  return mode >= 1 && mode <= 6 ? names[mode - 1] : "not defined";
}

// Continues a line that a label began, for a call that did not answer.
void PrintFailure(uint8_t code) {
  printf("not available: ");
  PrintErrorLine(code);
}

void PrintDriverInfo(const Driver& driver, uint8_t& if_class) {
  DriverInfo info{};
  printf("driver_info     ");
  // An old driver may not answer driver_info; it is then taken to be Ethernet II.
  if_class = CLASS_ETHERNET_II;
  if (uint8_t error = GetDriverInfo(driver, info)) {
    PrintFailure(error);
    return;
  }
  if_class = info.if_class;
  printf("name %s, version %u\n"
         "                class %u (%s), type 0x%04X, number %u\n"
         "                functionality %u (%s)\n",
         info.name, info.version, info.if_class, ClassName(info.if_class), info.if_type,
         info.if_number, info.functionality, FunctionalityName(info.functionality));
}

void PrintParameters(const Driver& driver) {
  Parameters p{};
  printf("get_parameters  ");
  if (uint8_t error = GetParameters(driver, p)) {
    PrintFailure(error);
    return;
  }
  printf("revision %u.%u, length %u, addr_len %u, mtu %u,\n"
         "                multicast_aval %u, rcv_bufs %u, xmt_bufs %u, int_num 0x%02X\n",
         p.major_rev, p.minor_rev, p.length, p.addr_len, p.mtu, p.multicast_aval, p.rcv_bufs,
         p.xmt_bufs, p.int_num);
}

// What needs a handle, asked while a temporary one is open. Nothing is printed meanwhile, so
// that Ctrl-C cannot end the program with the handle still open.
struct HandleAnswers {
  uint8_t access_error;
  uint8_t address_error;
  uint8_t mode_error;
  uint8_t statistics_error;
  uint8_t release_error;
  uint16_t address_length;
  uint8_t address[MAX_ADDR_LEN];
  uint16_t mode;
  Statistics statistics;
};

// Type 00 00 is no Ethernet II type (values up to 1500 are lengths), so the handle takes
// no frame from any other program; its receiver would refuse one anyway.
const uint8_t TEMPORARY_TYPE[2] = {0, 0};

void AskWithTemporaryHandle(const Driver& driver, uint8_t if_class, HandleAnswers& a) {
  uint16_t handle;
  a.access_error = AccessType(driver, if_class, TEMPORARY_TYPE, sizeof TEMPORARY_TYPE,
                              DiscardReceiver, handle);
  if (a.access_error)
    return;
  a.address_length = sizeof a.address;
  a.address_error = GetAddress(driver, handle, a.address, a.address_length);
  a.mode_error = GetRcvMode(driver, handle, a.mode);
  a.statistics_error = GetStatistics(driver, handle, a.statistics);
  a.release_error = ReleaseType(driver, handle);
}

void PrintStatistics(const Statistics& s) {
  printf("packets_in   %-10u   packets_out  %u\n"
         "                bytes_in     %-10u   bytes_out    %u\n"
         "                errors_in    %-10u   errors_out   %u\n"
         "                packets_lost %u\n",
         s.packets_in, s.packets_out, s.bytes_in, s.bytes_out, s.errors_in, s.errors_out,
         s.packets_lost);
}

// Returns the exit code.
int PrintHandleAnswers(const HandleAnswers& a) {
  if (a.access_error) {
    printf("access_type     a temporary handle was refused: ");
    PrintErrorLine(a.access_error);
    return EXIT_CALL_FAILED;
  }
  printf("get_address     ");
  if (a.address_error) {
    PrintFailure(a.address_error);
  } else {
    PrintAddress(a.address, a.address_length);
    printf("\n");
  }
  printf("get_rcv_mode    ");
  if (a.mode_error)
    PrintFailure(a.mode_error);
  else
    printf("%u (%s)\n", a.mode, ModeName(a.mode));
  printf("get_statistics  ");
  if (a.statistics_error)
    PrintFailure(a.statistics_error);
  else
    PrintStatistics(a.statistics);
  if (a.release_error) {
    printf("release_type    the temporary handle was not released: ");
    PrintErrorLine(a.release_error);
  }
  // get_address is a basic function: every driver has it. The extended ones may be missing.
  return a.address_error || a.release_error ? EXIT_CALL_FAILED : EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  uint8_t vector = 0;
  if (argc > 2 || (argc == 2 && !ParseVector(argv[1], vector))) {
    PrintUsage();
    return EXIT_USAGE;
  }
  Driver driver;
  if (!FindDriverOrReport("pktstat", vector, driver))
    return EXIT_NO_DRIVER;
  printf("Packet driver at interrupt 0x%02X\n", driver.vector);
  uint8_t if_class;
  PrintDriverInfo(driver, if_class);
  PrintParameters(driver);
  HandleAnswers answers{};
  AskWithTemporaryHandle(driver, if_class, answers);
  return PrintHandleAnswers(answers);
}
