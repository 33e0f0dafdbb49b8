// The command line: options, packet interrupt number, slot number, station address.
#include "api/driver_state.h"
#include "init/init.h"

namespace init {
namespace {

using api::driver_state;

constexpr uint8_t EXIT_BAD_OPTION = 1;

struct Option {
  char letter;
  uint8_t flag;      // 0: -i, which exchanges the classes instead
  const char* text;  // printed when the option is parsed
};

const Option OPTIONS[] = {
    {'d', api::FLAG_DELAYED_INIT, "Delayed initialization.  Used for diskless booting.\n"},
    {'i', 0, "Force driver to report itself as IEEE 802.3 instead of Ethernet II.\n"},
    {'n', api::FLAG_NETWARE_CONV, "NetWare conversion.  Converts 802.3 packets into 8137 packets.\n"},
    {'w', api::FLAG_WINDOWS_HACK, "Windows hack, obsoleted by winpkt.\n"},
    {'p', api::FLAG_NO_PROMISC, "Promiscuous mode disable.\n"},
    {'u', api::FLAG_UNINSTALL, "Uninstall.\n"},
};

// True for every pair of classes other than Ethernet II first and IEEE 802.3 second, so a pair
// that was different from the start counts as exchanged too.
bool ClassesExchanged() {
  return !(driver_state.if_class == api::CLASS_ETHERNET_II &&
           driver_state.alt_class == api::CLASS_IEEE_802_3);
}

[[noreturn]] void UsageExit() {
  PrintUsage();
  exit(EXIT_BAD_OPTION);
}

// Takes a single letter, so options cannot be bundled: "-dn" sets the flag of 'd' and the 'n' is
// ignored. Flags accumulate over separate arguments.
void ParseOption(char letter) {
  for (const Option& option : OPTIONS) {
    if (option.letter != letter)
      continue;
    printf("%s", option.text);
    if (option.flag != 0) {
      driver_state.flags |= option.flag;
    } else {
      if (ClassesExchanged())  // -i twice
        UsageExit();
      driver_state.if_class = api::CLASS_IEEE_802_3;
      driver_state.alt_class = api::CLASS_ETHERNET_II;
    }
    return;
  }
  UsageExit();  // an unknown letter, upper case, or a lone "-"
}

// Base 16 with or without a "0x" prefix. Text with no leading hex digits gives 0, and the cast
// keeps the low 8 bits: "160" becomes 0x60.
uint8_t HexByteOf(const char* argument) {
  return uint8_t(strtol(argument, nullptr, 16));
}

// Twelve hex digits, byte 0 first; an address that is not valid as a station address is left
// for GetHwRes to replace.
void ParseStationAddress(const char* text) {
  for (uint16_t i = 0; i < 2 * api::ADDR_LEN; ++i) {
    // A text that is too short stops here: its terminating NUL is no hex digit, so nothing beyond
    // it is read.
    uint8_t digit = HexDigitValue(text[i]);
    if (digit == 0xFF) {
      printf("Invalid input MAC address: %c\n", text[i]);
      PrintUsage();
      abort();
    }
    uint8_t& byte = driver_state.station_addr[i / 2];
    // Two digits push out both old nibbles, so the byte needs no clearing first: 0xFF with "1A"
    // goes to 0xF1, then 0x1A.
    byte = uint8_t(byte << 4 | digit);
  }
}

}  // namespace

// Options must come first, since the first argument without '-' ends them. The rest go by
// position, and a missing one leaves its driver_state field as it was.
uint8_t ParseOptions(int argc, char** argv) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i)
    ParseOption(argv[i][1]);
  if (i < argc)
    driver_state.pkt_int_no = HexByteOf(argv[i++]);
  if (i < argc)
    driver_state.pci_slot = HexByteOf(argv[i++]);
  if (i < argc)
    ParseStationAddress(argv[i]);
  return 0;
}

void PrintUsage() {
  printf("usage: %s [options] <packet_software_int_no> [card_slot_no] [mac_addr]\n",
         driver_state.driver_name);
  // Left out once the classes are exchanged, when ParseOption would refuse -i.
  if (!ClassesExchanged())
    printf("   -i -- Force driver to report itself as IEEE 802.3 instead of Ethernet II\n");
  printf("   -d -- Delayed initialization.  Used for diskless booting\n"
         "   -n -- NetWare conversion.  Converts 802.3 packets into 8137 packets\n"
         "   -w -- Windows hack, obsoleted by winpkt\n"
         "   -p -- Promiscuous mode disable\n"
         "   -u -- Uninstall\n");
}

uint8_t HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return uint8_t(c - '0');
  if (c >= 'a' && c <= 'f')
    return uint8_t(c - 'a' + 10);
  if (c >= 'A' && c <= 'F')
    return uint8_t(c - 'A' + 10);
  return 0xFF;
}

}  // namespace init
