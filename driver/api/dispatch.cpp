// ApiDispatch and the function table of the packet interface.
//
// Each table entry takes its arguments from the caller's ApiFrame, runs the operation and
// writes its results back into the frame; ApiDispatch turns the result byte into the caller's
// carry flag and DH.
#include "api/api.h"
#include "api/frame.h"
#include "hw/hw.h"
#include "hw/platform.h"
#include "phy/phy.h"
#include "rt/cpu.h"
#include "rt/far.h"

namespace api {
namespace {

constexpr ParamBlock PARAMETERS = {
    .major_rev = 1,
    .minor_rev = 9,
    .length = sizeof(ParamBlock),
    .addr_len = ADDR_LEN,
    .mtu = ETHERNET_MTU,
    .multicast_aval = MCAST_CAPACITY * ADDR_LEN,
    .rcv_bufs = 0,
    .xmt_bufs = 0,
    .int_num = 0,  // from irq, at each call
};

ErrorCode ServeBadCommand(CallFrame) {
  return ErrorCode::BAD_COMMAND;
}

// driver_info and get_statistics: the entry answers them itself (api/entry.S), at once while
// the board is ready and no line waits to be opened, else on its way out of a call that has
// brought the board up or opened the line first. This operation only asks it to.
ErrorCode AnsweredByTheEntry(CallFrame) {
  return ANSWER_IN_ENTRY;
}

ErrorCode ServeAccessType(CallFrame frame) {
  ErrorCode result = access_type(FrameRead8(frame, FRAME_AL), FrameRead16(frame, FRAME_BX),
                                 FrameRead8(frame, FRAME_DL), FrameReadFar(frame, FRAME_DS, FRAME_SI),
                                 FrameRead16(frame, FRAME_CX), FrameReadFar(frame, FRAME_ES, FRAME_DI));
  if (result == ErrorCode::SUCCESS)
    FrameWrite16(frame, FRAME_AX, driver_state.reply_handle);
  return result;
}

ErrorCode ServeReleaseType(CallFrame frame) {
  return release_type(FrameRead16(frame, FRAME_BX));
}

// send_pkt with -n: the frame is converted in the caller's buffer first. Apart, so that the
// path of every other frame makes no call before SendPacket and keeps no register for one.
[[gnu::noinline]] ErrorCode ServeSendPktConverted(CallFrame frame) {
  ConvertSendFrame(FrameReadFar(frame, FRAME_DS, FRAME_SI), FrameRead16(frame, FRAME_CX));
  return hw::SendPacket(frame);
}

ErrorCode ServeSendPkt(CallFrame frame) {
  if (driver_state.flags & FLAG_NETWARE_CONV)
    return ServeSendPktConverted(frame);
  return hw::SendPacket(frame);
}

ErrorCode ServeTerminate(CallFrame frame) {
  return terminate(FrameRead16(frame, FRAME_BX));
}

ErrorCode ServeGetAddress(CallFrame frame) {
  ErrorCode result = get_address(FrameRead16(frame, FRAME_BX),
                                 FrameReadFar(frame, FRAME_ES, FRAME_DI), FrameRead16(frame, FRAME_CX));
  if (result == ErrorCode::SUCCESS)
    FrameWrite16(frame, FRAME_CX, driver_state.addr_len);
  return result;
}

ErrorCode ServeResetInterface(CallFrame frame) {
  return reset_interface(FrameRead16(frame, FRAME_BX));
}

ErrorCode ServeGetParameters(CallFrame frame) {
  driver_state.param_block = PARAMETERS;
  driver_state.param_block.int_num = hw::IrqVector(driver_state.irq);
  FrameWriteNear(frame, FRAME_ES, FRAME_DI, &driver_state.param_block);
  return ErrorCode::SUCCESS;
}

ErrorCode ServeAsSendPkt(CallFrame frame) {
  return as_send_pkt(FrameReadFar(frame, FRAME_DS, FRAME_SI), FrameRead16(frame, FRAME_CX),
                     FrameReadFar(frame, FRAME_ES, FRAME_DI), frame);
}

ErrorCode ServeSetRcvMode(CallFrame frame) {
  return set_rcv_mode(FrameRead16(frame, FRAME_BX), FrameRead16(frame, FRAME_CX));
}

ErrorCode ServeGetRcvMode(CallFrame frame) {
  ErrorCode result = get_rcv_mode(FrameRead16(frame, FRAME_BX));
  if (result == ErrorCode::SUCCESS)
    FrameWrite16(frame, FRAME_AX, driver_state.reply_rcv_mode);
  return result;
}

ErrorCode ServeSetMulticastList(CallFrame frame) {
  return set_multicast_list(FrameReadFar(frame, FRAME_ES, FRAME_DI), FrameRead16(frame, FRAME_CX));
}

ErrorCode ServeGetMulticastList(CallFrame frame) {
  FrameWriteNear(frame, FRAME_ES, FRAME_DI, driver_state.mcast_list);
  FrameWrite16(frame, FRAME_CX, uint16_t(driver_state.mcast_count * ADDR_LEN));
  return ErrorCode::SUCCESS;
}

ErrorCode ServeSetAddress(CallFrame frame) {
  return set_address(FrameReadFar(frame, FRAME_ES, FRAME_DI), FrameRead16(frame, FRAME_CX));
}

// The operations by function number, in ascending order, each with the answer of a call that
// finds no block of the private stack left (api/entry.inc): its own error for "could not be
// done" where it has one, NO_SPACE for the others. Numbers without a row get BAD_COMMAND both
// ways, the answer they always get.
struct Served {
  Function function;
  Operation operation;
  ErrorCode refused;
};
constexpr Served SERVED[] = {
    {Function::DRIVER_INFO, AnsweredByTheEntry, ErrorCode::NO_SPACE},
    {Function::ACCESS_TYPE, ServeAccessType, ErrorCode::NO_SPACE},
    {Function::RELEASE_TYPE, ServeReleaseType, ErrorCode::NO_SPACE},
    {Function::SEND_PKT, ServeSendPkt, ErrorCode::CANT_SEND},
    {Function::TERMINATE, ServeTerminate, ErrorCode::CANT_TERMINATE},
    {Function::GET_ADDRESS, ServeGetAddress, ErrorCode::NO_SPACE},
    {Function::RESET_INTERFACE, ServeResetInterface, ErrorCode::CANT_RESET},
    {Function::GET_PARAMETERS, ServeGetParameters, ErrorCode::NO_SPACE},
    {Function::AS_SEND_PKT, ServeAsSendPkt, ErrorCode::CANT_SEND},
    {Function::SET_RCV_MODE, ServeSetRcvMode, ErrorCode::NO_SPACE},
    {Function::GET_RCV_MODE, ServeGetRcvMode, ErrorCode::NO_SPACE},
    {Function::SET_MULTICAST_LIST, ServeSetMulticastList, ErrorCode::NO_SPACE},
    {Function::GET_MULTICAST_LIST, ServeGetMulticastList, ErrorCode::NO_SPACE},
    {Function::GET_STATISTICS, AnsweredByTheEntry, ErrorCode::NO_SPACE},
    {Function::SET_ADDRESS, ServeSetAddress, ErrorCode::CANT_SET},
};

// Each row's number above the last one's and inside the table, so that no row overwrites
// another and the last one is the table's end.
constexpr bool RowsInOrder() {
  unsigned previous = 0;
  for (const Served& row : SERVED) {
    unsigned number = unsigned(row.function);
    if (number <= previous || number >= FUNCTION_COUNT || !row.operation)
      return false;
    previous = number;
  }
  return previous == FUNCTION_COUNT - 1;
}
static_assert(RowsInOrder(), "SERVED: ascending function numbers, each once, up to FUNCTION_COUNT - 1");

constexpr FunctionTable BuildFunctionTable() {
  FunctionTable table{};
  for (Operation& operation : table.operations)
    operation = ServeBadCommand;
  for (const Served& row : SERVED)
    table.operations[unsigned(row.function)] = row.operation;
  return table;
}

struct RefusalTable {
  ErrorCode codes[FUNCTION_COUNT];
};

constexpr RefusalTable BuildRefusalTable() {
  RefusalTable table{};
  for (ErrorCode& code : table.codes)
    code = ErrorCode::BAD_COMMAND;
  for (const Served& row : SERVED)
    table.codes[unsigned(row.function)] = row.refused;
  return table;
}

// The table as the entry reads it (api/entry.inc): the 16-bit offset of each function number's
// operation, all that a near call in this segment needs (a pointer would take 4 bytes).
// Written by the assembler from the table above, since C++ cannot narrow an address in a
// constant; this routine itself is never called and is left out of the image.
[[gnu::used]] void EmitFunctionTable() {
  constexpr FunctionTable t = BuildFunctionTable();
  static_assert(FUNCTION_COUNT == 26, "one operand for each");
  asm(".pushsection .rodata.function_table, \"a\"\n\t"
      ".globl function_table\n"
      "function_table:\n\t"
      ".word %c0, %c1, %c2, %c3, %c4, %c5, %c6, %c7, %c8, %c9, %c10, %c11, %c12\n\t"
      ".word %c13, %c14, %c15, %c16, %c17, %c18, %c19, %c20, %c21, %c22, %c23, %c24, %c25\n\t"
      ".popsection"
      : : "i"(t.operations[0]), "i"(t.operations[1]), "i"(t.operations[2]), "i"(t.operations[3]),
          "i"(t.operations[4]), "i"(t.operations[5]), "i"(t.operations[6]), "i"(t.operations[7]),
          "i"(t.operations[8]), "i"(t.operations[9]), "i"(t.operations[10]), "i"(t.operations[11]),
          "i"(t.operations[12]), "i"(t.operations[13]), "i"(t.operations[14]), "i"(t.operations[15]),
          "i"(t.operations[16]), "i"(t.operations[17]), "i"(t.operations[18]), "i"(t.operations[19]),
          "i"(t.operations[20]), "i"(t.operations[21]), "i"(t.operations[22]), "i"(t.operations[23]),
          "i"(t.operations[24]), "i"(t.operations[25]));
}

}  // namespace

// Where the packet entry reads it (api/entry.inc), by function number.
extern "C" constinit const RefusalTable stack_refusal = BuildRefusalTable();

}  // namespace api

// The delayed bring-up, called by the entry before the function number is even looked at, and
// again at every call while it fails. Its result is not examined. Not under a board sequence
// that has the controller (a call from an interrupt handler during its BIOS waits): the call
// then runs with the board as it is, not ready.
extern "C" [[gnu::cold]] void BringUpFirst() {
  if (hw::isr_busy == 0) {
    uint8_t claimed = hw::ClaimController();
    phy::InitBoard();
    hw::ReleaseController(claimed);
  }
}
