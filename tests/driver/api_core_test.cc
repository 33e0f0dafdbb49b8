// The packet interface's dispatcher inside the virtual PC: driver_info, get_parameters,
// get_multicast_list and get_statistics, BAD_COMMAND for every number without an operation,
// the registers that come back, and what a call costs.
#include <cstddef>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/driver/driver_fixture.h"
#include "tests/driver/register_checks.h"

namespace q7test {
namespace {

using vpc::Registers;

class PacketInterfaceTest : public DriverFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(Install().resident); }

  uint16_t StateOffset(size_t field) { return uint16_t(Symbol("driver_state").offset + field); }
};

// driver_info and get_statistics are answered by the entry, at once on a board that is up, and
// on the way out of the first call after -d, which brings the board up first.
constexpr const char* kAnsweredAtOnceAndAfterTheBringUp[] = {"0x60", "-d 0x60"};

TEST_F(PacketInterfaceTest, DriverInfoReportsTheInterfaceAndMasksAl) {
  const std::pair<uint8_t, uint8_t> cases[] = {{0xFF, 6}, {0x00, 0}, {0x03, 2}};
  for (const char* args : kAnsweredAtOnceAndAfterTheBringUp)
    for (auto [al, expected_al] : cases) {
      SCOPED_TRACE(std::string(args) + ", AL " + std::to_string(al));
      Reboot();
      ASSERT_TRUE(Install(args).resident);
      Registers in = Distinct(machine().client_registers());
      Registers out = CallPacket(CallAx(Function::DRIVER_INFO, al), in);
      in.set_ax(CallAx(Function::DRIVER_INFO, al));
      EXPECT_FALSE(out.carry());
      EXPECT_EQ(out.eax, (in.eax & 0xFFFFFF00u) | expected_al);  // AH and the upper half kept
      EXPECT_EQ(out.ebx, 0x22220001u);                            // version 1
      EXPECT_EQ(out.ecx, 0x33330100u);                            // class 1, number 0
      EXPECT_EQ(out.edx, 0x444400FFu);                            // type 0x00FF
      EXPECT_EQ(out.ds, segment());
      EXPECT_EQ(out.esi, 0x55550000u | StateOffset(offsetof(api::DriverState, driver_name)));
      EXPECT_EQ(machine().read_bytes({out.ds, out.si()}, 8),
                (std::vector<uint8_t>{'q', '7', 0, 0, 0, 0, 0, 0}));
      ExpectKept(out, in, {"eax", "ebx", "ecx", "edx", "esi", "ds"});
    }
}

TEST_F(PacketInterfaceTest, EveryNumberWithoutAnOperationGivesBadCommandAndKeepsEveryRegister) {
  const std::set<Function> implemented = {
      Function::DRIVER_INFO,        Function::ACCESS_TYPE,    Function::RELEASE_TYPE,
      Function::SEND_PKT,           Function::TERMINATE,      Function::GET_ADDRESS,
      Function::RESET_INTERFACE,    Function::GET_PARAMETERS, Function::AS_SEND_PKT,
      Function::SET_RCV_MODE,       Function::GET_RCV_MODE,   Function::SET_MULTICAST_LIST,
      Function::GET_MULTICAST_LIST, Function::GET_STATISTICS, Function::SET_ADDRESS};
  for (int function = 0; function < 256; ++function) {
    if (implemented.count(Function(function)))
      continue;
    SCOPED_TRACE(function);
    Registers in = Distinct(machine().client_registers());
    in.set_flag(vpc::cpu_flags::kCarry, false);
    in.set_ax(uint16_t(function << 8 | 0xA5));
    in.set_dl(0xC3);
    Registers out = machine().call_interrupt(kPacketVector, in);
    EXPECT_TRUE(out.carry());
    EXPECT_EQ(out.edx, (in.edx & 0xFFFF00FFu) | 11u << 8);  // DH = BAD_COMMAND, DL kept
    EXPECT_EQ(out.eflags, in.eflags | vpc::cpu_flags::kCarry);
    ExpectKept(out, in, {"edx"});
  }
}

TEST_F(PacketInterfaceTest, GetStatisticsAnswersWhateverBxHolds) {
  for (const char* args : kAnsweredAtOnceAndAfterTheBringUp)
    for (uint16_t bx : {0x0000, 0x0009, 0x000A, 0xFFFF}) {
      SCOPED_TRACE(std::string(args) + ", BX " + std::to_string(bx));
      Reboot();
      ASSERT_TRUE(Install(args).resident);
      Registers in = Distinct(machine().client_registers());
      in.set_bx(bx);
      Registers out = CallPacket(Function::GET_STATISTICS, in);
      in.set_ax(CallAx(Function::GET_STATISTICS));
      EXPECT_FALSE(out.carry());
      EXPECT_EQ(out.ds, segment());
      EXPECT_EQ(out.esi, 0x55550000u | StateOffset(offsetof(api::DriverState, statistics)));
      // Nothing has been sent or received: seven zero counters.
      EXPECT_EQ(machine().read_bytes({out.ds, out.si()}, sizeof(api::Statistics)),
                std::vector<uint8_t>(sizeof(api::Statistics), 0));
      ExpectKept(out, in, {"esi", "ds"});
    }
}

TEST_F(PacketInterfaceTest, GetMulticastListWhenEmpty) {
  Registers in = Distinct(machine().client_registers());
  Registers out = CallPacket(Function::GET_MULTICAST_LIST, in);
  in.set_ax(CallAx(Function::GET_MULTICAST_LIST));
  EXPECT_FALSE(out.carry());
  EXPECT_EQ(out.ecx, 0x33330000u);
  EXPECT_EQ(out.es, segment());
  EXPECT_EQ(out.edi, 0x66660000u | StateOffset(offsetof(api::DriverState, mcast_list)));
  ExpectKept(out, in, {"ecx", "edi", "es"});
}

// What a call costs: driver instructions and private-stack bytes. The bounds guard against a
// dispatcher that gets slow (the budget of send_pkt is 150 driver instructions in all) or deep.
TEST_F(PacketInterfaceTest, CostOfAPacketInterfaceCall) {
  int stack = machine().watch_stack(Symbol("__stack_bottom").linear(), Symbol("__stack_top").linear());
  const std::pair<const char*, uint16_t> calls[] = {
      {"driver_info", CallAx(Function::DRIVER_INFO, 0xFF)},
      {"get_parameters", CallAx(Function::GET_PARAMETERS)},
      {"get_multicast_list", CallAx(Function::GET_MULTICAST_LIST)},
      {"get_statistics", CallAx(Function::GET_STATISTICS)},
      {"bad command", 0x0000}};
  for (auto [name, ax] : calls) {
    SCOPED_TRACE(name);
    machine().reset_stack(stack);
    CallPacket(ax);
    uint64_t instructions = machine().last_call().watched_instructions;
    uint32_t depth = machine().stack_depth(stack);
    std::cout << "  " << name << ": " << instructions << " driver instructions, " << depth
              << " bytes of private stack\n";
    RecordProperty(std::string(name) + "_instructions", int(instructions));
    RecordProperty(std::string(name) + "_stack_bytes", int(depth));
    EXPECT_LE(instructions, 100u);
    EXPECT_LE(depth, 64u);
  }
}

// get_parameters needs the controller on different lines: each case boots its own machine.
class GetParametersTest : public DriverFixture {};

TEST_F(GetParametersTest, BlockAndTheVectorOfTheControllersLine) {
  const std::pair<int, uint8_t> cases[] = {{5, 0x0D}, {8, 0x70}, {11, 0x73}};
  for (auto [line, vector] : cases) {
    SCOPED_TRACE(line);
    Reboot();
    q7_irq = line;
    ASSERT_TRUE(Install().resident);
    Registers in = Distinct(machine().client_registers());
    Registers out = CallPacket(Function::GET_PARAMETERS, in);
    in.set_ax(CallAx(Function::GET_PARAMETERS));
    EXPECT_FALSE(out.carry());
    EXPECT_EQ(out.es, segment());
    EXPECT_EQ(out.edi, 0x66660000u | (Symbol("driver_state").offset +
                                      offsetof(api::DriverState, param_block)));
    EXPECT_EQ(machine().read_bytes({out.es, out.di()}, sizeof(api::ParamBlock)),
              (std::vector<uint8_t>{1, 9, 14, 6, 0xEA, 0x05, 0x60, 0x00, 0, 0, 0, 0, vector, 0}));
    ExpectKept(out, in, {"edi", "es"});
  }
}

}  // namespace
}  // namespace q7test
