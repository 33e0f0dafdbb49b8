// The interrupt line and the permanent station address: the four sources in order, the
// command-line address, the start-up lines.
#include <algorithm>

#include "bringup_fixture.h"

namespace q7test {
namespace {

using vpc::MacAddress;

// Byte address of the first record. A record is two 32-bit words, a tag and then its value, so
// records lie 8 bytes apart.
constexpr uint32_t kRecords = hw::FLASH_RECORD_BASE;

// Copies the bytes in stored order. The state's array sets the length, so MacAddress must hold at
// least as many bytes.
MacAddress PermAddr(const api::DriverState& state) {
  MacAddress a;
  std::copy(std::begin(state.perm_addr), std::end(state.perm_addr), a.begin());
  return a;
}
MacAddress StationAddr(const api::DriverState& state) {
  MacAddress a;
  std::copy(std::begin(state.station_addr), std::end(state.station_addr), a.begin());
  return a;
}

// Tests of what the resident driver reports run the whole Install; tests of one step use
// InstallProbe and call that step alone.
class BringupResourcesTest : public BringupTest {};

// A row wins by its source and also by how far the flash was read. A tag has 0x5A in its low byte
// and the register in its upper half: the value for 0x1488 gives address bytes 2 to 5, the low
// half of the one for 0x148C gives bytes 0 and 1. So 0x33445566 and 0x00000011 make
// 00:11:33:44:55:66.
TEST_F(BringupResourcesTest, PermanentAddressSources) {
  struct Case {
    const char* name;
    std::function<void(vpc::Q7Config&)> board;
    MacAddress expected;
    // Counts words, the one that ends the list included: two records and 0xFFFFFFFF make 5. A
    // skipped record still costs two reads, and a first word without the tag costs one.
    uint64_t flash_reads;
  } cases[] = {
      {"EEPROM", [](vpc::Q7Config& c) {
         c.eeprom_address = MacAddress{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
         // Valid records are present as well, so 0 reads shows that a usable EEPROM address ends
         // the search.
         c.put_flash_words(kRecords, {0x1488005A, 0x33445566, 0x148C005A, 0x00000011});
       }, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, 0},
      {"flash records", [](vpc::Q7Config& c) {
         c.put_flash_words(kRecords, {0x1488005A, 0x33445566, 0x148C005A, 0x00000011, 0xFFFFFFFF});
       }, {0x00, 0x11, 0x33, 0x44, 0x55, 0x66}, 5},
      {"tag with bits 8-15 set, another register skipped", [](vpc::Q7Config& c) {
         // The record for 0x1400 is passed over, bits 8-15 of a tag do not matter, and the second
         // 0x1488 record replaces the first, hence the final 0x67.
         c.put_flash_words(kRecords, {0x1400005A, 0x12345678, 0x1488A55A, 0x33445566,
                                      0x148CFF5A, 0x00000011, 0x1488005A, 0x33445567, 0});
       }, {0x00, 0x11, 0x33, 0x44, 0x55, 0x67}, 9},
      {"EEPROM all zero, flash with the low half only", [](vpc::Q7Config& c) {
         // An all-zero EEPROM address counts as none. The missing high half then reads as zero and
         // is not filled from the registers' 0A:0B.
         c.eeprom_address = MacAddress{};
         c.boot_station_address = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
         c.put_flash_words(kRecords, {0x1488005A, 0x33445566});
       }, {0x00, 0x00, 0x33, 0x44, 0x55, 0x66}, 3},
      {"registers as they stand", [](vpc::Q7Config& c) {
         c.boot_station_address = {0x02, 0x12, 0x34, 0x56, 0x78, 0x9A};
       }, {0x02, 0x12, 0x34, 0x56, 0x78, 0x9A}, 1},
      {"generated", [](vpc::Q7Config& c) { c.put_flash_words(kRecords, {0x12345678}); },
       {uint8_t(Q7_GENERATED_OUI >> 16), uint8_t(Q7_GENERATED_OUI >> 8), uint8_t(Q7_GENERATED_OUI),
        0x00, 0x56, 0x34}, 1},
      {"a list of records up to the end of the flash", [](vpc::Q7Config& c) {
         std::vector<uint32_t> words;
         // No word here ends the list, so the search has to stop at 0x20000 by itself. It finds no
         // address record and falls back to the registers.
         for (uint32_t a = kRecords; a < 0x20000; a += 8)
           words.insert(words.end(), {0x1400005A, 0});
         c.put_flash_words(kRecords, words);
         c.boot_station_address = {0x02, 0x12, 0x34, 0x56, 0x78, 0x9A};
       }, {0x02, 0x12, 0x34, 0x56, 0x78, 0x9A}, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reboot();
    machine_config.timer_tick = false;  // the tick count stays at boot_ticks
    // The generated address ends in the low 16 bits of this count, low byte first: 0x3456 gives
    // 0x56, 0x34.
    machine_config.boot_ticks = 0x00123456;
    // A fresh configuration keeps one row's flash words and addresses out of the next.
    q7_config = vpc::Q7Config{};
    c.board(q7_config);
    vpc::ProgramResult result = Install("0x60");
    ASSERT_TRUE(result.resident) << result.output;
    api::DriverState state = State();
    EXPECT_EQ(PermAddr(state), c.expected);
    EXPECT_EQ(StationAddr(state), c.expected);
    EXPECT_EQ(nic().counters().flash_reads, c.flash_reads);
    EXPECT_NE(result.stdout_text.find("My Ethernet address is " + vpc::FormatMac(c.expected) + "\r\n"),
              std::string::npos) << result.stdout_text;
  }
}

// The EEPROM is asked for only when configuration byte 0x59 says it is fitted; flash control
// bit 13 is cleared in any case.
TEST_F(BringupResourcesTest, EepromProbe) {
  struct Case {
    const char* name;
    bool fitted;
    bool pci_fails;
    uint8_t result;
  } cases[] = {{"fitted", true, false, 0}, {"none", false, false, 1}, {"PCI BIOS error", true, true, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reboot();
    q7_config = vpc::Q7Config{};
    // Bit 13 starts out set, so the single write of 0 expected below shows it being cleared, in
    // the failing row too.
    q7_config.flash_control = 0x2000;
    if (c.fitted)
      q7_config.eeprom_address = MacAddress{0x02, 1, 2, 3, 4, 5};
    InstallProbe();
    // The fault hits the configuration word at 0x58, whose high byte is byte 0x59. The probe then
    // returns 10, distinct from 1 for no EEPROM.
    if (c.pci_fails)
      machine().pci_bios_faults().errors.push_back({0xB109, -1, 0x58, 0x87, 1});
    EXPECT_EQ(Step(PROBE_STEP_PROBE_EEPROM), c.result);
    EXPECT_EQ(Writes(), (std::vector<Access>{W(hw::REG_FLASH_CONTROL, 0)}));
  }
}

// One flash word: data cleared, address, command, command with the start bit, then up to ten
// polls 1 ms apart.
TEST_F(BringupResourcesTest, FlashWord) {
  q7_config.put_flash_words(0x100, {0xCAFEF00D});
  InstallProbe();
  vpc::FarAddress out = machine().client_alloc(4);
  machine().allow_writes(out, 4);
  // A marker value: a successful read must replace it, a timed-out one must leave it alone.
  machine().write32(out, 0x11111111);
  vpc::Registers in = machine().client_registers();
  in.edx = 0x100;
  in.es = out.segment;
  in.set_di(out.offset);
  // Here 1 means success and 0 a time-out, the reverse of steps such as the EEPROM probe, which
  // return 0 when all went well.
  EXPECT_EQ(Probe(PROBE_READ_FLASH << 8, in).al(), 1);
  EXPECT_EQ(machine().read32(out), 0xCAFEF00Du);
  EXPECT_EQ(Writes(), (std::vector<Access>{W(hw::REG_FLASH_DATA, 0), W(hw::REG_FLASH_ADDR, 0x100),
                                           W(hw::REG_FLASH_CONTROL, 0x12AB0100),
                                           W(hw::REG_FLASH_CONTROL, 0x12AB0900)}));
  ClearLogs();
  machine().write32(out, 0x11111111);
  nic().faults().flash_timeouts = 1;
  vpc::VirtualTime start = machine().now();
  EXPECT_EQ(Probe(PROBE_READ_FLASH << 8, in).al(), 0);
  EXPECT_GE(machine().now() - start, 10 * vpc::kMillisecond);
  // Two command writes, without and with the start bit, plus ten polling reads of the same
  // register.
  EXPECT_EQ(Accesses(hw::REG_FLASH_CONTROL.offset).size(), 2u + 10u);
  EXPECT_EQ(machine().read32(out), 0x11111111u);
}

// A refused address does not stop the installation: the station address falls back to the
// EEPROM's.
TEST_F(BringupResourcesTest, CommandLineAddressAndStartupLines) {
  struct Case {
    const char* args;
    MacAddress station;
  } cases[] = {
      {"0x60 ff 001122334455", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"0x60 ff 010000000000", {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},  // a group address
      {"0x60 ff 000000000000", {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Reboot();
    q7_config.eeprom_address = MacAddress{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    vpc::ProgramResult result = Install(c.args);
    ASSERT_TRUE(result.resident) << result.output;
    api::DriverState state = State();
    EXPECT_EQ(StationAddr(state), c.station);
    // The command line changes the station address only; the permanent one stays as the EEPROM
    // gave it.
    EXPECT_EQ(PermAddr(state), (MacAddress{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
    EXPECT_NE(result.stdout_text.find("Interrupt number is 0xb\r\nMy Ethernet address is " +
                                      vpc::FormatMac(c.station) + "\r\n"),
              std::string::npos) << result.stdout_text;
  }
}

// A line above 15 (0xFF: none connected) has no vector: the bring-up fails before anything else.
TEST_F(BringupResourcesTest, InterruptLineWithoutVector) {
  // 16 is the first number past the limit, 0xFF the largest a byte can hold.
  for (uint8_t line : {uint8_t(0xFF), uint8_t(16)}) {
    SCOPED_TRACE(int(line));
    Reboot();
    q7_irq = vpc::kNoIrq;
    q7_config.interrupt_line = line;
    vpc::ProgramResult result = Install("0x60");
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_FALSE(result.resident);
    EXPECT_NE(result.output.find("Fail to GetHwRes\r\n"), std::string::npos) << result.output;
    // Neither later start-up message may appear, which shows that the bring-up stopped at the
    // interrupt line.
    EXPECT_EQ(result.stdout_text.find("Interrupt number"), std::string::npos);
    EXPECT_EQ(result.output.find("Checking link status"), std::string::npos);
  }
}

}  // namespace
}  // namespace q7test
