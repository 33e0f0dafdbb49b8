// The control operations of the packet interface: station address, receive modes, multicast
// list, reset_interface, terminate and as_send_pkt with its completion upcall.
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "driver_fixture.h"
#include "tests/param_name.h"
#include "vpc/devices/q7_regs.h"

namespace q7test {
namespace {

using api::ErrorCode;
using vpc::FarAddress;
using vpc::Registers;
namespace q7 = vpc::q7;

// Drives the driver's control calls on a simulated machine and checks each outcome on several
// sides: the registers returned, the controller's own registers, the driver's state block and
// guest memory. ControlTest reduces a call to a function, a register setup and a result, and its
// Open supplies the handles that the other calls need. Tests change q7_config or machine_config
// first, then install the driver, then open handles and make calls. AsSendPktTest builds on this
// with a host routine as the completion upcall, which records the registers and the frame it was
// given.
const vpc::MacAddress kPermanent = {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
using Bytes = std::vector<uint8_t>;
const Bytes kPermanentBytes(kPermanent.begin(), kPermanent.end());
constexpr uint8_t kLineVector = 0x73;  // line 11

using enum api::Function;

class ControlTest : public DriverFixture {
 protected:
  // Set in the constructor, so the address is in the EEPROM settings before a test body first
  // touches the machine.
  ControlTest() { q7_config.eeprom_address = kPermanent; }

  // A call with the registers that SETUP adjusts.
  Registers Call(Function function, const std::function<void(Registers&)>& setup = {}) {
    // Starting from the client's registers gives the call valid segments and a stack; SETUP
    // overrides only what the function reads.
    Registers in = machine().client_registers();
    // An empty std::function throws when called, and calls without arguments, such as
    // GET_MULTICAST_LIST, pass none.
    if (setup)
      setup(in);
    // AL is taken after SETUP has run, so the class that Open stores with set_al(1) ends up in the
    // AX of the call.
    return CallPacket(CallAx(function, uint8_t(in.eax)), in);
  }

  // Carry and DH as one value: SUCCESS, or the error code.
  static ErrorCode Result(const Registers& out) {
    return out.carry() ? ErrorCode(out.dh()) : ErrorCode::SUCCESS;
  }

  // A buffer handed to the driver, which may write it (get_address, the NetWare conversion):
  // the guard knows it from the call.
  FarAddress Buffer(const Bytes& bytes) {
    // The 16 spare bytes keep the allocation from being empty for Open({}), and leave room when a
    // test states a CX larger than its data.
    FarAddress at = machine().client_alloc(bytes.size() + 16);
    machine().write_bytes(at, bytes);
    return at;
  }

  // access_type for class 1 and the given type, no receiver. Returns the handle.
  uint16_t Open(const Bytes& type) {
    FarAddress at = Buffer(type);
    Registers out = Call(ACCESS_TYPE, [&](Registers& r) {
      r.set_al(1);
      r.set_bx(0xFFFF);
      r.set_dl(0);
      r.ds = at.segment;
      r.set_si(at.offset);
      r.set_cx(uint16_t(type.size()));
      r.es = 0;
      r.set_di(0);
    });
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the caller still gets whatever AX holds.
    EXPECT_FALSE(out.carry()) << ToString(out);
    return out.ax();
  }

  // BX carries the handle. CX stays 0 for functions that take only a handle; SET_RCV_MODE gets its
  // mode there.
  ErrorCode WithHandle(Function function, uint16_t handle, uint16_t cx = 0) {
    return Result(Call(function, [&](Registers& r) {
      r.set_bx(handle);
      r.set_cx(cx);
    }));
  }

  // CX is passed apart from the data, so a test can state a length that does not match:
  // MulticastListLengths offers the same 102 bytes with CX from 0 to 102.
  ErrorCode WithBuffer(Function function, const Bytes& bytes, uint16_t cx) {
    FarAddress at = Buffer(bytes);
    return Result(Call(function, [&](Registers& r) {
      r.es = at.segment;
      r.set_di(at.offset);
      r.set_cx(cx);
    }));
  }

  Bytes GetAddress() {
    // Zeros differ from both addresses used in these tests, so a call that writes nothing cannot
    // pass for a correct answer.
    FarAddress at = Buffer(Bytes(6, 0));
    Registers out = Call(GET_ADDRESS, [&](Registers& r) {
      r.es = at.segment;
      r.set_di(at.offset);
      r.set_cx(6);
    });
    EXPECT_FALSE(out.carry());
    return machine().read_bytes(at, 6);
  }

  // The station address as the controller's registers hold it.
  Bytes ControllerAddress() {
    // The first two address bytes are the low half of the high register, the other four fill the
    // low register from the top. 00 0A 0B 0C 0D 0E reads as high 0000000Ah and low 0B0C0D0Eh.
    uint32_t low = nic().peek_register(q7::REG_STATION_ADDR_LOW);
    uint32_t high = nic().peek_register(q7::REG_STATION_ADDR_HIGH);
    return {uint8_t(high >> 8), uint8_t(high), uint8_t(low >> 24), uint8_t(low >> 16),
            uint8_t(low >> 8), uint8_t(low)};
  }

  uint16_t MulticastBytes() { return Call(GET_MULTICAST_LIST).cx(); }
  uint32_t MacControl() { return nic().peek_register(q7::REG_MAC_CONTROL); }
  uint16_t RcvMode(uint16_t handle) {
    Registers out = Call(GET_RCV_MODE, [&](Registers& r) { r.set_bx(handle); });
    EXPECT_FALSE(out.carry());
    return out.ax();
  }
};

// ---- get_address, set_address ------------------------------------------------------------

TEST_F(ControlTest, GetAddressLengths) {
  ASSERT_TRUE(Install("0x60").resident);
  struct Case {
    uint16_t cx;
    ErrorCode result;
  };
  // Five and six lie on either side of the limit. A larger buffer is accepted too, but still
  // receives just six bytes.
  for (Case c : {Case{0, ErrorCode::NO_SPACE}, Case{5, ErrorCode::NO_SPACE},
                 Case{6, ErrorCode::SUCCESS}, Case{100, ErrorCode::SUCCESS}}) {
    SCOPED_TRACE(c.cx);
    // The EEh fill shows what was written: a refused call must leave all eight bytes alone, a
    // successful one the last two.
    FarAddress at = Buffer(Bytes(8, 0xEE));
    Registers out = Call(GET_ADDRESS, [&](Registers& r) {
      r.set_bx(0xBEEF);  // not examined
      r.es = at.segment;
      r.set_di(at.offset);
      r.set_cx(c.cx);
    });
    EXPECT_EQ(Result(out), c.result);
    Bytes expected = c.result == ErrorCode::SUCCESS ? kPermanentBytes : Bytes(6, 0xEE);
    expected.insert(expected.end(), {0xEE, 0xEE});  // nothing beyond six bytes
    EXPECT_EQ(machine().read_bytes(at, 8), expected);
    // On success CX comes back as the length written, so 100 becomes 6; on refusal it keeps the
    // caller's value.
    EXPECT_EQ(out.cx(), c.result == ErrorCode::SUCCESS ? 6 : c.cx);
  }
}

// One set_address call: how many handles are open beforehand, the bytes at ES:DI, and the CX
// stated for them, which need not equal the number of bytes.
struct SetAddressCase {
  const char* name;
  int handles;
  Bytes address;
  uint16_t length;
  ErrorCode result;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the struct.
// Failures then show the case name instead of a dump of its bytes.
void PrintTo(const SetAddressCase& c, std::ostream* os) { *os << c.name; }

class SetAddressTest : public ControlTest, public ::testing::WithParamInterface<SetAddressCase> {};

// Bit 0 of the first byte is clear, which makes it an individual address; the group_bit case
// starts with 01h, where that bit is set.
const Bytes kGoodAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

TEST_P(SetAddressTest, ChangesTheAddressInUseOnly) {
  const SetAddressCase& c = GetParam();
  ASSERT_TRUE(Install("0x60").resident);
  // Each handle gets a type of its own: 08 00, then 08 01.
  for (int h = 0; h < c.handles; ++h)
    Open({0x08, uint8_t(h)});
  EXPECT_EQ(WithBuffer(SET_ADDRESS, c.address, c.length), c.result);
  // A refusal must leave the permanent address in use, both in the driver's answer and in the
  // controller. The permanent copy in the state has to survive either outcome.
  Bytes in_use = c.result == ErrorCode::SUCCESS ? kGoodAddress : kPermanentBytes;
  EXPECT_EQ(GetAddress(), in_use);
  EXPECT_EQ(ControllerAddress(), in_use);
  api::DriverState state = State();
  EXPECT_EQ(Bytes(state.perm_addr, state.perm_addr + 6), kPermanentBytes);
}

// With two handles open even the all-zero address gives CANT_SET, not BAD_ADDRESS, so the handle
// count is examined before the address. The other cases open one handle or none and so reach the
// checks of address and length.
INSTANTIATE_TEST_SUITE_P(
    Control, SetAddressTest,
    ::testing::Values(
        SetAddressCase{"two_handles_bad_address", 2, Bytes(6, 0), 6, ErrorCode::CANT_SET},
        SetAddressCase{"two_handles_good_address", 2, kGoodAddress, 6, ErrorCode::CANT_SET},
        SetAddressCase{"all_zero", 1, Bytes(6, 0), 6, ErrorCode::BAD_ADDRESS},
        SetAddressCase{"group_bit", 1, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 6, ErrorCode::BAD_ADDRESS},
        SetAddressCase{"length_5", 1, kGoodAddress, 5, ErrorCode::BAD_ADDRESS},
        SetAddressCase{"length_7", 1, kGoodAddress, 7, ErrorCode::BAD_ADDRESS},
        SetAddressCase{"one_handle", 1, kGoodAddress, 6, ErrorCode::SUCCESS},
        SetAddressCase{"no_handle", 0, kGoodAddress, 6, ErrorCode::SUCCESS}),
    CaseName());

// ---- reset_interface -----------------------------------------------------------------------

TEST_F(ControlTest, ResetInterfaceBringsBackThePermanentAddress) {
  ASSERT_TRUE(Install("0x60").resident);
  uint16_t handle = Open({0x08, 0x00});
  // Two group addresses of six bytes each, hence the length of 12.
  Bytes group = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
  ASSERT_EQ(WithBuffer(SET_ADDRESS, {0x02, 0, 0, 0, 0, 1}, 6), ErrorCode::SUCCESS);
  ASSERT_EQ(WithBuffer(SET_MULTICAST_LIST, group, 12), ErrorCode::SUCCESS);
  ASSERT_EQ(WithHandle(SET_RCV_MODE, handle, 5), ErrorCode::SUCCESS);
  // Taken before the reset, to show afterwards that the count of received packets is carried over.
  api::Statistics before = State().statistics;

  EXPECT_EQ(WithHandle(RESET_INTERFACE, handle), ErrorCode::SUCCESS);
  EXPECT_EQ(GetAddress(), kPermanentBytes);
  EXPECT_EQ(ControllerAddress(), kPermanentBytes);
  EXPECT_EQ(MulticastBytes(), 0);
  // The OR is zero only if both halves of the hash filter are zero.
  EXPECT_EQ(nic().peek_register(q7::REG_MCAST_HASH_0) | nic().peek_register(q7::REG_MCAST_HASH_1), 0u);
  // The handle's own mode returns to 3, the value a newly opened handle has, while the mode of the
  // interface stays at 5.
  EXPECT_EQ(RcvMode(handle), 3);
  // The interface keeps the mode that was in force until a mode is set again.
  EXPECT_EQ(State().hw_rcv_mode, 5);
  // The same value that ReceiveModeOfOneHandleProgramsTheController expects for mode 5.
  EXPECT_EQ(MacControl(), 0x26001CEFu);
  EXPECT_EQ(State().statistics.packets_in, before.packets_in);
  EXPECT_TRUE(State().flags & api::FLAG_BOARD_READY);
}

TEST_F(ControlTest, ResetInterfaceRefusals) {
  ASSERT_TRUE(Install("0x60").resident);
  uint16_t first = Open({0x08, 0x00});
  // Must come while one handle is open, since set_address is refused with two.
  ASSERT_EQ(WithBuffer(SET_ADDRESS, {0x02, 0, 0, 0, 0, 1}, 6), ErrorCode::SUCCESS);
  // Opened and released again to get a handle number that was valid once and no longer is.
  uint16_t released = Open({0x08, 0x06});
  ASSERT_EQ(WithHandle(RELEASE_TYPE, released), ErrorCode::SUCCESS);
  ASSERT_EQ(WithBuffer(SET_MULTICAST_LIST, {0x01, 0, 0x5E, 0, 0, 1}, 6), ErrorCode::SUCCESS);
  for (uint16_t bad : {uint16_t(10), uint16_t(0xFFFF), released})
    EXPECT_EQ(WithHandle(RESET_INTERFACE, bad), ErrorCode::BAD_HANDLE) << bad;
  // A second open handle is what turns the reset for FIRST, itself a valid handle, into
  // CANT_RESET.
  Open({0x08, 0x06});
  // The address and the list could survive a reset that restored them; the counter shows that the
  // controller was not reset at all.
  uint64_t resets = nic().counters().soft_resets;
  EXPECT_EQ(WithHandle(RESET_INTERFACE, first), ErrorCode::CANT_RESET);
  // Nothing changed.
  EXPECT_EQ(GetAddress(), (Bytes{0x02, 0, 0, 0, 0, 1}));
  EXPECT_EQ(MulticastBytes(), 6);
  EXPECT_EQ(nic().counters().soft_resets, resets);
}

// ---- Receive modes -------------------------------------------------------------------------

TEST_F(ControlTest, ReceiveModeOfOneHandleProgramsTheController) {
  ASSERT_TRUE(Install("0x60").resident);
  uint16_t handle = Open({0x08, 0x00});
  EXPECT_EQ(RcvMode(handle), 3);
  struct Case {
    uint16_t mode;
    uint32_t mac_control;  // link up at full duplex
  };
  // The order starts away from the initial 3 and ends by coming back to it from 6, so bits must be
  // cleared as well as set. Modes 3 and 4 give the same register value; 5 adds 02000000h to it,
  // and 6 a further 8000h.
  for (Case c : {Case{1, 0x20001CED}, Case{2, 0x20001CEF}, Case{4, 0x24001CEF},
                 Case{5, 0x26001CEF}, Case{6, 0x26009CEF}, Case{3, 0x24001CEF}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(WithHandle(SET_RCV_MODE, handle, c.mode), ErrorCode::SUCCESS);
    EXPECT_EQ(RcvMode(handle), c.mode);
    EXPECT_EQ(MacControl(), c.mac_control);
  }
}

TEST_F(ControlTest, ReceiveModeRefusals) {
  ASSERT_TRUE(Install("0x60").resident);
  uint16_t handle = Open({0x08, 0x00});
  struct Case {
    uint16_t handle;
    uint16_t mode;
    ErrorCode result;
  };
  // Valid modes run from 1 to 6, so 0 and 7 are the nearest values outside. Mode 7 with a handle
  // that is not open tells the order of the two checks.
  for (Case c : {Case{handle, 0, ErrorCode::BAD_MODE}, Case{handle, 7, ErrorCode::BAD_MODE},
                 Case{handle, 0xFFFF, ErrorCode::BAD_MODE},
                 Case{uint16_t(handle - 1), 7, ErrorCode::BAD_HANDLE},  // handle checked first
                 Case{10, 3, ErrorCode::BAD_HANDLE}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(WithHandle(SET_RCV_MODE, c.handle, c.mode), c.result);
  }
  // None of the refused calls may have changed the mode of the open handle.
  EXPECT_EQ(RcvMode(handle), 3);
  EXPECT_EQ(WithHandle(GET_RCV_MODE, 10), ErrorCode::BAD_HANDLE);
  EXPECT_EQ(WithHandle(GET_RCV_MODE, uint16_t(handle - 1)), ErrorCode::BAD_HANDLE);
}

TEST_F(ControlTest, NoPromiscuousModeWithP) {
  ASSERT_TRUE(Install("-p 0x60").resident);
  uint16_t handle = Open({0x08, 0x00});
  // The call succeeds and the handle reports mode 6, yet the controller's promiscuous bit must
  // stay clear: -p acts on the hardware setting, not on the handle's.
  EXPECT_EQ(WithHandle(SET_RCV_MODE, handle, 6), ErrorCode::SUCCESS);
  EXPECT_EQ(RcvMode(handle), 6);
  EXPECT_EQ(MacControl() & q7::MAC_PROMISCUOUS, 0u);
}

// The controller follows the highest mode of the open handles, recomputed only when a handle
// is opened or its mode set; setting the mode in force leaves the register alone.
TEST_F(ControlTest, InterfaceModeFollowsTheHandles) {
  ASSERT_TRUE(Install("0x60").resident);
  uint16_t ip = Open({0x08, 0x00});
  uint16_t sniffer = Open({0x08, 0x06});
  // One handle at 6 and the other still at 3: the higher one decides.
  ASSERT_EQ(WithHandle(SET_RCV_MODE, sniffer, 6), ErrorCode::SUCCESS);
  EXPECT_EQ(MacControl() & q7::MAC_PROMISCUOUS, q7::MAC_PROMISCUOUS);
  ASSERT_EQ(WithHandle(RELEASE_TYPE, sniffer), ErrorCode::SUCCESS);
  EXPECT_EQ(MacControl() & q7::MAC_PROMISCUOUS, q7::MAC_PROMISCUOUS) << "kept until recomputed";

  // Cleared so that the loop below sees the writes of the next call alone.
  nic().clear_access_log();
  ASSERT_EQ(WithHandle(SET_RCV_MODE, ip, 6), ErrorCode::SUCCESS);  // the mode in force
  for (const vpc::RegisterAccess& a : RegisterWrites())
    EXPECT_NE(a.offset, q7::REG_MAC_CONTROL) << "MAC control written again";
  // IP is the only handle left, so lowering it from 6 to 3 lowers the highest mode and the
  // register is written again.
  ASSERT_EQ(WithHandle(SET_RCV_MODE, ip, 3), ErrorCode::SUCCESS);
  EXPECT_EQ(MacControl(), 0x24001CEFu);
}

// ---- Multicast list ------------------------------------------------------------------------

TEST_F(ControlTest, MulticastListLengths) {
  ASSERT_TRUE(Install("0x60").resident);
  Bytes list;
  // 17 addresses make 102 bytes, one address more than the 96 bytes that are accepted.
  for (uint8_t i = 0; i < 17; ++i)
    list.insert(list.end(), {0x01, 0x00, 0x5E, 0x00, 0x01, i});
  struct Case {
    uint16_t cx;
    ErrorCode result;
    uint16_t listed;  // get_multicast_list's CX afterwards
  };
  // The order matters, because a refused call leaves the list of the last accepted one: 97 and 102
  // still find 96 bytes, and 5 finds the 6 set just before. 97 is over the limit too, but fails as
  // no multiple of six, while 102 is a multiple and fails for its size.
  for (Case c : {Case{96, ErrorCode::SUCCESS, 96}, Case{97, ErrorCode::BAD_ADDRESS, 96},
                 Case{102, ErrorCode::NO_SPACE, 96}, Case{0, ErrorCode::SUCCESS, 0},
                 Case{6, ErrorCode::SUCCESS, 6}, Case{5, ErrorCode::BAD_ADDRESS, 6}}) {
    SCOPED_TRACE(c.cx);
    EXPECT_EQ(WithBuffer(SET_MULTICAST_LIST, list, c.cx), c.result);
    Registers out = Call(GET_MULTICAST_LIST);
    EXPECT_EQ(out.cx(), c.listed);
    // ES:DI points to the driver's list. When nothing is listed both sides are empty and the
    // comparison holds.
    EXPECT_EQ(machine().read_bytes({out.es, out.di()}, c.listed), Bytes(list.begin(), list.begin() + c.listed));
    uint32_t hash = nic().peek_register(q7::REG_MCAST_HASH_0) | nic().peek_register(q7::REG_MCAST_HASH_1);
    // The hash filter must be empty exactly when the list is.
    EXPECT_EQ(hash != 0, c.listed != 0);
  }
  // The last accepted list had 6 bytes, which is one address.
  EXPECT_EQ(State().mcast_count, 1);
}

// ---- terminate -----------------------------------------------------------------------------

TEST_F(ControlTest, TerminateRefusals) {
  ASSERT_TRUE(Install("0x60").resident);
  uint16_t stack = Open({0x08, 0x00});
  uint16_t other = Open({0x08, 0x06});
  for (uint16_t bad : {uint16_t(10), uint16_t(0xFFFF), uint16_t(0)})
    EXPECT_EQ(WithHandle(TERMINATE, bad), ErrorCode::BAD_HANDLE) << bad;
  // The table is indexed by the handle value itself. A refused terminate must not release anyone's
  // handle.
  EXPECT_EQ(State().handle_table[stack].in_use, 1);
  EXPECT_EQ(State().handle_table[other].in_use, 1);

  // The call fails because STACK is still open, but it has released OTHER all the same, as the
  // second attempt shows.
  EXPECT_EQ(WithHandle(TERMINATE, other), ErrorCode::CANT_TERMINATE);
  EXPECT_EQ(WithHandle(TERMINATE, other), ErrorCode::BAD_HANDLE) << "released by the first";
  EXPECT_EQ(RcvMode(stack), 3) << "the other handle works on";
  EXPECT_TRUE(State().flags & api::FLAG_BOARD_READY);
}

TEST_F(ControlTest, TerminateUnhooksAndFreesTheDriver) {
  machine_config.vds = vpc::VdsMode::Present;
  // Called for its effect only, after machine_config is set. The vector read next must predate
  // Install, since it is the value that terminate has to put back.
  nic();
  FarAddress line_before = machine().vector(kLineVector);
  vpc::ProgramResult installed = Install("0x60");
  ASSERT_TRUE(installed.resident);
  // Shows that a lock exists while the driver is resident; without this the empty list at the end
  // would prove nothing.
  ASSERT_EQ(machine().vds_locks().size(), 1u);
  uint16_t handle = Open({});
  // Something masked line 11 meanwhile (in al,0A1h; or al,8; out 0A1h,al; retf); terminate
  // opens it again.
  const uint8_t mask_line_11[] = {0xE4, 0xA1, 0x0C, 0x08, 0xE6, 0xA1, 0xCB};
  machine().far_call(machine().place(mask_line_11, sizeof mask_line_11), machine().client_registers());
  ASSERT_EQ(machine().pic_mask(true) & 0x08, 0x08);
  EXPECT_EQ(WithHandle(TERMINATE, handle), ErrorCode::SUCCESS);
  EXPECT_EQ(machine().vector(0x60), (FarAddress{0, 0}));
  EXPECT_EQ(machine().vector(kLineVector), line_before);
  EXPECT_EQ(machine().pic_mask(true) & 0x08, 0);
  EXPECT_TRUE(machine().blocks_of(installed.psp).empty());
  EXPECT_TRUE(machine().vds_locks().empty()) << "the DMA region's lock outlives the driver";
}

// With delayed initialisation whose bring-up never succeeded the line was never hooked.
TEST_F(ControlTest, TerminateAfterAFailedDelayedBringUp) {
  // Neither the controller nor its configuration offers an interrupt line. With -d the driver
  // stays resident regardless and opens a handle, though the board is not ready.
  q7_irq = vpc::kNoIrq;
  q7_config.interrupt_line = 0xFF;
  vpc::ProgramResult installed = Install("-d 0x60");
  ASSERT_TRUE(installed.resident);
  uint16_t handle = Open({});
  EXPECT_FALSE(State().flags & api::FLAG_BOARD_READY);
  EXPECT_EQ(WithHandle(TERMINATE, handle), ErrorCode::CANT_TERMINATE);
  // After the refusal the driver must remain whole: the API vector still leads to it and its
  // memory block is still allocated.
  EXPECT_EQ(machine().vector(0x60), Symbol("ApiEntry"));
  EXPECT_EQ(machine().blocks_of(installed.psp).size(), 1u);
}

// ---- as_send_pkt ---------------------------------------------------------------------------

const Bytes kFrame = [] {
  // Broadcast destination, the station's own address as source, then type 0800h. The resize keeps
  // these 14 bytes and fills up to 60, the Ethernet minimum without the checksum.
  Bytes f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x08, 0x00};
  f.resize(60, 0x5A);
  return f;
}();

class AsSendPktTest : public ControlTest {
 protected:
  // Filled in by the routine from MakeUpcall, which holds a reference to it, so it must live as
  // long as that routine can be called.
  struct Upcall {
    int calls = 0;
    Registers at_call;
    Bytes frame_seen;  // the caller's frame as the upcall finds it
  };

  // An upcall that records its registers and runs NESTED (if any) from inside.
  FarAddress MakeUpcall(Upcall& record, std::function<void()> nested = {}) {
    return machine().host_routine([this, &record, nested](Registers& r) {
      ++record.calls;
      // Recorded before NESTED runs, because a nested call takes its stack from at_call.
      record.at_call = r;
      record.frame_seen = machine().read_bytes({r.es, r.di()}, 20);
      if (nested)
        nested();
      // Spoiling these registers makes Send's checks meaningful: the driver itself has to preserve
      // EBX, ESI and DS across the upcall.
      r.eax = r.ebx = r.ecx = r.edx = r.esi = r.edi = 0xDEADBEEF;  // may change them
      r.ds = r.es = 0x1234;
    });
  }

  Registers Send(const Bytes& frame, FarAddress upcall, FarAddress* at = nullptr) {
    FarAddress buffer = Buffer(frame);
    if (at)
      *at = buffer;
    // The client's own stack, named, so that the upcall's stack can be compared with it.
    Registers stack = Call(GET_STATISTICS);
    Registers in = machine().client_registers();
    in.ss = stack.ss;
    in.esp = stack.esp;
    in.ds = buffer.segment;
    in.set_si(buffer.offset);
    in.set_cx(uint16_t(frame.size()));
    in.es = upcall.segment;
    in.set_di(upcall.offset);
    // Recognisable values, so that a register lost on the way shows up in the comparison below.
    in.ebx = 0x11112222;
    in.ebp = 0x33334444;
    Registers out = CallPacket(AS_SEND_PKT, in);
    EXPECT_EQ(out.ebx, in.ebx);
    EXPECT_EQ(out.ebp, in.ebp);
    EXPECT_EQ(out.esi, in.esi);
    EXPECT_EQ(out.ds, in.ds);
    EXPECT_EQ(out.ss, in.ss);
    EXPECT_EQ(out.esp, in.esp);
    last_in_ = in;
    return out;
  }

  // The registers of the last Send. Calls made from inside an upcall go straight to CallPacket and
  // do not change it.
  Registers last_in_;
};

TEST_F(AsSendPktTest, CallsTheUpcallOnceOnTheCallersStack) {
  ASSERT_TRUE(Install("0x60").resident);
  Upcall upcall;
  FarAddress buffer;
  Registers out = Send(kFrame, MakeUpcall(upcall), &buffer);
  EXPECT_FALSE(out.carry()) << ToString(out);
  ASSERT_EQ(upcall.calls, 1);
  EXPECT_EQ(upcall.at_call.ax(), 0);
  // ES:DI must name the caller's own buffer, not a copy held by the driver.
  EXPECT_EQ(upcall.at_call.es, buffer.segment);
  EXPECT_EQ(upcall.at_call.di(), buffer.offset);
  EXPECT_EQ(upcall.at_call.ss, last_in_.ss);
  // Together with the next check this brackets the depth: for an entry SP of 1000h the upcall's SP
  // must lie from 0F81h to 0FC9h. The 6 is the interrupt frame of flags, CS and IP.
  EXPECT_LT(upcall.at_call.sp(), last_in_.sp() - 6 - 48) << "below the caller's frame";
  EXPECT_GT(upcall.at_call.sp(), last_in_.sp() - 128);
  machine().advance(10 * vpc::kMillisecond);
  EXPECT_EQ(nic().counters().tx_frames, 1u);
}

TEST_F(AsSendPktTest, RefusedFrameGetsCarryAndNoUpcall) {
  // Set before Install, so the driver never finds a link and must refuse the frame.
  q7_config.phy.cable_plugged = false;
  ASSERT_TRUE(Install("0x60").resident);
  Upcall upcall;
  Registers out = Send(kFrame, MakeUpcall(upcall));
  EXPECT_EQ(Result(out), ErrorCode::CANT_SEND);
  EXPECT_EQ(upcall.calls, 0);
}

TEST_F(AsSendPktTest, NullUpcallSendsWithoutACall) {
  ASSERT_TRUE(Install("0x60").resident);
  EXPECT_FALSE(Send(kFrame, {0, 0}).carry());
  machine().advance(10 * vpc::kMillisecond);
  EXPECT_EQ(nic().counters().tx_frames, 1u);
}

// From inside the upcall the interface works: another call, and another as_send_pkt whose own
// upcall runs on that stack in turn.
TEST_F(AsSendPktTest, CallsBackIntoTheInterfaceFromTheUpcall) {
  ASSERT_TRUE(Install("0x60").resident);
  Upcall inner;
  Registers statistics, inner_send;
  // Made before the outer routine, whose nested code passes its address to the driver.
  FarAddress inner_routine = MakeUpcall(inner);
  Upcall outer;
  FarAddress outer_routine = MakeUpcall(outer, [&] {
    Registers in = machine().client_registers();
    in.ss = outer.at_call.ss;
    // Stays 16 bytes below the SP the outer upcall was entered with, so the nested calls do not
    // overwrite its return address.
    in.esp = outer.at_call.esp - 16;  // the upcall's own stack
    statistics = CallPacket(GET_STATISTICS, in);
    FarAddress buffer = Buffer(kFrame);
    // IN is used again with the same SS:ESP; only the buffer, the length and the upcall are
    // replaced.
    in.ds = buffer.segment;
    in.set_si(buffer.offset);
    in.set_cx(uint16_t(kFrame.size()));
    in.es = inner_routine.segment;
    in.set_di(inner_routine.offset);
    inner_send = CallPacket(AS_SEND_PKT, in);
  });
  Registers out = Send(kFrame, outer_routine);
  EXPECT_FALSE(out.carry()) << ToString(out);
  EXPECT_FALSE(statistics.carry());
  // DS:SI must point at the statistics inside the driver's state, even when asked for from within
  // an upcall.
  EXPECT_EQ(FarAddress({statistics.ds, statistics.si()}), Symbol("driver_state") +
                                                               uint16_t(offsetof(api::DriverState, statistics)));
  EXPECT_FALSE(inner_send.carry()) << ToString(inner_send);
  EXPECT_EQ(outer.calls, 1);
  EXPECT_EQ(inner.calls, 1);
  EXPECT_LT(inner.at_call.sp(), outer.at_call.sp()) << "the inner upcall runs below the outer";
  machine().advance(10 * vpc::kMillisecond);
  EXPECT_EQ(nic().counters().tx_frames, 2u);
}

// With -n, an IPX frame of type 0x8137 has become 802.3 in the caller's buffer by the time the
// upcall sees it: length field = the IPX length rounded up to even.
TEST_F(AsSendPktTest, UpcallSeesTheNetWareConversion) {
  ASSERT_TRUE(Install("-n 0x60").resident);
  Bytes ipx = kFrame;
  // Turns the copy into an IPX frame: type 8137h, a checksum field of FFFFh and an IPX length of
  // 0029h.
  ipx[12] = 0x81;
  ipx[13] = 0x37;
  ipx[14] = 0xFF;
  ipx[15] = 0xFF;
  ipx[16] = 0x00;
  ipx[17] = 0x29;  // odd IPX length
  Upcall upcall;
  EXPECT_FALSE(Send(ipx, MakeUpcall(upcall)).carry());
  ASSERT_EQ(upcall.calls, 1);
  // 29h is 41, rounded up to 42, so the former type field reads 00 2A.
  EXPECT_EQ(upcall.frame_seen[12], 0x00);
  EXPECT_EQ(upcall.frame_seen[13], 0x2A);
}

}  // namespace
}  // namespace q7test
